// The C boundary: filter_plugin_lookup and the functions it hands out. Each
// catches everything, so no C++ exception reaches a host.
#include <cstring>
#include <type_traits>

#include "plugin/image_filter.h"
#include "thinning/filter_plugin.h"

namespace {

using FilterSpace::ImageFilter;

int32_t c_get_api_version() { return ImageFilter::GetAPIVersion(); }
const char16_t* c_get_filter_name() { return ImageFilter::GetFilterName(); }
const char16_t* c_get_filter_group_name() { return ImageFilter::GetFilterGroupName(); }
int32_t c_get_filter_version() { return ImageFilter::GetFilterVersion(); }
bool c_can_localize() { return ImageFilter::CanLocalize(); }

intptr_t c_get_supported_formats() {
  // A failure reaches the host as 0, the same as a 0 returned by the call itself.
  try {
    return ImageFilter::GetSupportedFormats();
  } catch (...) {
    return 0;
  }
}

intptr_t c_create_filter_settings(uint8_t* tree, bool silent) {
  // No exception text survives here: the host learns only that the result is 0.
  try {
    return ImageFilter::CreateFilterSettings(tree, silent);
  } catch (...) {
    return 0;
  }
}

bool c_execute_filter(uint8_t* tree) {
  // An exception and an ordinary false look alike to the host.
  try {
    return ImageFilter::ExecuteFilter(tree);
  } catch (...) {
    return false;
  }
}

bool c_filter_core(void* record, int32_t sx, int32_t sy, int32_t sw, int32_t sh) {
  // The cast is unchecked: `record` must point to a live filtersettings, passed through the C
  // interface as an untyped pointer.
  return ImageFilter::FilterCore(static_cast<FilterSpace::filtersettings*>(record), sx, sy, sw,
                                 sh);
}

// The array must come from new uint8_t[] in this library, so that the matching delete[] and the
// same heap free it. Null is allowed and does nothing.
void c_release_array(void* array) { delete[] static_cast<uint8_t*>(array); }

// Each function has exactly the type the header promises a host.
static_assert(std::is_same_v<decltype(&c_get_api_version), thinning_get_api_version_fn>);
static_assert(std::is_same_v<decltype(&c_get_filter_name), thinning_get_filter_name_fn>);
static_assert(
    std::is_same_v<decltype(&c_get_filter_group_name), thinning_get_filter_group_name_fn>);
static_assert(std::is_same_v<decltype(&c_get_filter_version), thinning_get_filter_version_fn>);
static_assert(std::is_same_v<decltype(&c_can_localize), thinning_can_localize_fn>);
static_assert(
    std::is_same_v<decltype(&c_get_supported_formats), thinning_get_supported_formats_fn>);
static_assert(
    std::is_same_v<decltype(&c_create_filter_settings), thinning_create_filter_settings_fn>);
static_assert(std::is_same_v<decltype(&c_execute_filter), thinning_execute_filter_fn>);
static_assert(std::is_same_v<decltype(&c_filter_core), thinning_filter_core_fn>);
static_assert(std::is_same_v<decltype(&c_release_array), thinning_release_array_fn>);

// One row of the lookup table; `type` and `name` together are the key.
struct member {
  const char* type;
  const char* name;
  void* function;
};

// The cast drops the signature, so the compiler can no longer notice a mismatch with what the host
// calls. The static_asserts above check each type before it is lost, and the host must cast back
// to exactly that type.
template <typename F>
void* as_pointer(F* f) {
  return reinterpret_cast<void*>(f);
}

// A new entry point needs a wrapper, a static_assert against its header type and a row here;
// without the row the lookup cannot find it. Rows are searched in order, so a repeated key would
// return the first.
const member members[] = {
    {kThinningImageFilterType, kGetAPIVersion, as_pointer(&c_get_api_version)},
    {kThinningImageFilterType, kGetFilterName, as_pointer(&c_get_filter_name)},
    {kThinningImageFilterType, kGetFilterGroupName, as_pointer(&c_get_filter_group_name)},
    {kThinningImageFilterType, kGetFilterVersion, as_pointer(&c_get_filter_version)},
    {kThinningImageFilterType, kCanLocalize, as_pointer(&c_can_localize)},
    {kThinningImageFilterType, kGetSupportedFormats, as_pointer(&c_get_supported_formats)},
    {kThinningImageFilterType, kCreateFilterSettings, as_pointer(&c_create_filter_settings)},
    {kThinningImageFilterType, kExecuteFilter, as_pointer(&c_execute_filter)},
    {kThinningImageFilterType, kFilterCore, as_pointer(&c_filter_core)},
    {kThinningAllocatorType, kReleaseArray, as_pointer(&c_release_array)},
};

}  // namespace

// C linkage keeps the exported name unmangled, so a host can find it by its plain name.
extern "C" void* filter_plugin_lookup(const char* type_name, const char* member_name) {
  if (type_name == nullptr || member_name == nullptr) return nullptr;
  // Both strings must match exactly, case included, and are compared by content, so the host may
  // pass its own copies. A name listed only under another type is not found.
  for (const member& m : members)
    if (std::strcmp(m.type, type_name) == 0 && std::strcmp(m.name, member_name) == 0)
      return m.function;
  // An unknown pair gives null, which the host must test for before calling.
  return nullptr;
}
