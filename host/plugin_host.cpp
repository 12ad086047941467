/*
 * Loads a plug-in library, builds settings trees for it and runs it over 1-bit images held in the
 * host's memory. Data crosses the boundary as marshalled trees: the host marshals a request,
 * CreateFilterSettings answers with an array that is parsed and given back, and the completed tree
 * is marshalled again for ExecuteFilter. Whole images go through complete_settings, which may show
 * the dialog and save the settings. An image cut into windows settles those two once, then runs
 * each window silently. Progress and abort travel through host cells whose addresses are written
 * into the tree.
 */
#include "plugin_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>

#include "errors.h"
#include "host_tree.h"
#include "interrupt.h"
#include "progress.h"
#include "thinning/keys.h"
#include "tree/utf.h"

namespace thin {

using FilterSpace::text_to_utf8;
using FilterSpace::xml_node;
using host_tree::descriptor;
using host_tree::read_descriptor;
using host_tree::set_location;
namespace keys = FilterSpace::keys;

plugin::plugin(const std::string& path) : path_(path) {
  // A name without a slash would make dlopen search the system's library
  // directories; the user means the file of that name here.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW resolves every symbol here, so a library with an unresolved one fails at load and not
  // in the middle of a run. RTLD_LOCAL keeps its symbols from being used to resolve libraries
  // loaded later.
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* e = dlerror();
    std::string why = e ? e : "unknown reason";
    // dlerror starts with the file's name, which the message names already.
    if (why.rfind(file + ": ", 0) == 0) why.erase(0, file.size() + 2);
    throw failure(exit_plugin_unusable, path, "cannot load the plug-in: " + why);
  }
  void* sym = dlsym(handle_, "filter_plugin_lookup");
  if (sym == nullptr) {
    // The destructor does not run for an object whose constructor throws, so each failure after
    // dlopen has to close the handle itself.
    dlclose(handle_);
    throw failure(exit_plugin_unusable, path, "not a plug-in: no filter_plugin_lookup");
  }
  lookup_ = reinterpret_cast<void* (*)(const char*, const char*)>(sym);
  // The operations every run needs are looked up at once, so a library lacking one is rejected
  // here, where load_first_plugin can still go on to the next place.
  try {
    get_supported_formats_ = member<thinning_get_supported_formats_fn>(kThinningImageFilterType,
                                                                       kGetSupportedFormats, true);
    create_filter_settings_ = member<thinning_create_filter_settings_fn>(
        kThinningImageFilterType, kCreateFilterSettings, true);
    execute_filter_ =
        member<thinning_execute_filter_fn>(kThinningImageFilterType, kExecuteFilter, true);
    release_array_ = member<thinning_release_array_fn>(kThinningAllocatorType, kReleaseArray, true);
  } catch (...) {
    dlclose(handle_);
    throw;
  }
}

// The handle is never null in a constructed object. The looked-up function pointers lead into the
// library, so arrays it allocated must be released before this point.
plugin::~plugin() { dlclose(handle_); }

std::vector<std::string> plugin_places(const std::optional<std::string>& option,
                                       const char* environment, const std::string& exe,
                                       const std::string& relative_dir) {
  // A given option is the whole list, even when it names no existing file: the failure then
  // concerns that file and no other place is tried.
  if (option) return {*option};
  std::vector<std::string> places;
  if (environment != nullptr && *environment != '\0') places.emplace_back(environment);
  const auto slash = exe.find_last_of('/');
  // With exe "/opt/bin/thin" and relative_dir "../lib", the places are "/opt/bin/libthinning.so"
  // and "/opt/lib/libthinning.so". An exe without a slash adds nothing.
  if (slash != std::string::npos) {
    // The build tree keeps thin and the plug-in in one folder; an
    // installation keeps the plug-in in its own library folder.
    const std::filesystem::path folder = exe.substr(0, slash + 1);
    for (const std::string& dir : {std::string("."), relative_dir}) {
      // Normalising works on the text alone, without asking the disk, and lets the search below
      // drop a place already listed, as when relative_dir is "." too.
      const std::string place = (folder / dir / "libthinning.so").lexically_normal().string();
      if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
    }
  }
  return places;
}

std::unique_ptr<plugin> load_first_plugin(const std::vector<std::string>& places,
                                          const std::string& no_places_reason) {
  // A single place is loaded outside the loop, so its failure reaches the caller with its own
  // subject and wording.
  if (places.size() == 1) return std::make_unique<plugin>(places.front());
  std::string tried;
  for (const std::string& place : places) {
    try {
      return std::make_unique<plugin>(place);
    } catch (const failure& f) {
      // Only an unusable plug-in moves the search on; a failure with another code ends it.
      if (f.code() != exit_plugin_unusable) throw;
      std::string why = f.what();
      const std::string_view common = "cannot load the plug-in: ";
      // The final message opens with these words itself, so they are cut from each reason, leaving
      // entries such as "PLACE (REASON)" joined by "; ".
      if (why.rfind(common, 0) == 0) why.erase(0, common.size());
      tried += (tried.empty() ? "" : "; ") + place + " (" + why + ")";
    }
  }
  if (places.empty())
    throw failure(exit_plugin_unusable, "", "cannot load the plug-in: " + no_places_reason);
  throw failure(exit_plugin_unusable, "", "cannot load the plug-in; tried " + tried);
}

// F is taken on trust: the cast checks nothing, so it must be the function type that belongs to
// this type and name. Without `required`, an operation the plug-in lacks comes back as null.
template <typename F>
F plugin::member(const char* type, const char* name, bool required) const {
  void* p = lookup_(type, name);
  if (p == nullptr && required)
    throw failure(exit_plugin_unusable, path_,
                  std::string("the plug-in lacks the operation ") + type + "." + name);
  return reinterpret_cast<F>(p);
}

// These operations are looked up on demand and not in the constructor, so a plug-in lacking one
// still loads and fails only when asked for its identity. A null name or group becomes an empty
// string.
plugin_identity plugin::identity() const {
  const auto api =
      member<thinning_get_api_version_fn>(kThinningImageFilterType, kGetAPIVersion, true);
  const auto name =
      member<thinning_get_filter_name_fn>(kThinningImageFilterType, kGetFilterName, true);
  const auto group = member<thinning_get_filter_group_name_fn>(kThinningImageFilterType,
                                                               kGetFilterGroupName, true);
  const auto version =
      member<thinning_get_filter_version_fn>(kThinningImageFilterType, kGetFilterVersion, true);
  const auto localise =
      member<thinning_can_localize_fn>(kThinningImageFilterType, kCanLocalize, true);
  plugin_identity id;
  id.api_version = api();
  const char16_t* n = name();
  const char16_t* g = group();
  id.name = n ? text_to_utf8(n) : "";
  id.group = g ? text_to_utf8(g) : "";
  id.version = version();
  id.localisable = localise();
  return id;
}

void plugin::release(intptr_t array) const { release_array_(reinterpret_cast<void*>(array)); }

std::unique_ptr<xml_node> plugin::supported_formats() const {
  const intptr_t formats = get_supported_formats_();
  if (formats == 0)
    throw failure(exit_processing_failed, path_, "GetSupportedFormats gave no tree");
  // The array is the host's to give back once the tree is built; the raw address must not be used
  // after release.
  auto tree = std::make_unique<xml_node>(reinterpret_cast<const uint8_t*>(formats));
  release(formats);
  return tree;
}

void plugin::check_formats() const {
  const auto tree = supported_formats();
  for (keys::key pin : {keys::InputImage0, keys::OutputImage0}) {
    descriptor d;
    if (!read_descriptor(*tree, pin, d) || d.channels != 1 || d.pixel_size != 1)
      throw failure(exit_plugin_unusable, path_,
                    "the plug-in does not declare one 1-bit channel for " + text_to_utf8(pin));
  }
}

// The answer is the address of an array the caller must release, or 0 when there are no settings.
// The marshalled request lives only until the call returns.
intptr_t plugin::create_settings(xml_node& tree, bool silent) const {
  const FilterSpace::marshalled_ptr buffer(tree.XML_Tree_Marshal());
  return create_filter_settings_(buffer.get(), silent);
}

// The returned tree may name an output buffer the plug-in allocated. It is not released here, so a
// caller that drops the tree must call release_output first.
std::unique_ptr<xml_node> plugin::silent_settings(xml_node& tree,
                                                  const std::string& subject) const {
  const intptr_t created = create_settings(tree, true);
  if (created == 0)
    throw failure(exit_processing_failed, subject,
                  "the plug-in could not complete the settings (CreateFilterSettings gave 0)");
  auto settings = std::make_unique<xml_node>(reinterpret_cast<const uint8_t*>(created));
  release(created);
  return settings;
}

// An output buffer the plug-in allocated belongs to the host; the host's
// own buffer (the image, thinned in place) is not released.
namespace {
plugin_rows as_rows(const bitmap& b) { return {b.width, b.height, b.stride, b.bits.get()}; }
}  // namespace

// Nothing is released when the descriptor cannot be read, when its address is 0, or when it equals
// the host's own. Call it once per settings tree, since the address stays in the tree.
void plugin::release_output(const xml_node& settings, const plugin_rows& own) const {
  descriptor out;
  if (read_descriptor(settings, keys::OutputImage0, out) && out.data != 0 &&
      out.data != reinterpret_cast<intptr_t>(own.data))
    release(out.data);
}

void plugin::thin(const plugin_rows& image, thinning_request& request) const {
  const std::string& subject = request.label;
  xml_node root;
  host_tree::add_input_descriptor(root, image.width, image.height, image.stride, image.data);
  // The result goes straight into the host's buffer, with no copy: a run
  // in place, which leaves no input behind.
  root.XmlSetChildValueByName(keys::RunLocal, 1);
  // This may show the dialog and change `request`, so the limit and flags read before this call
  // can differ afterwards.
  const std::unique_ptr<xml_node> completed = complete_settings(root, image, request);
  // The tree is declared before the guard below, so it is destroyed after it: the guard still
  // reads a live descriptor on every way out, exceptions included.
  xml_node& settings = *completed;
  struct output_release {
    const plugin& p;
    const xml_node& settings;
    const plugin_rows& own;
    ~output_release() { p.release_output(settings, own); }
  } release_at_end{*this, settings, image};

  descriptor out;
  if (!read_descriptor(settings, keys::OutputImage0, out))
    throw failure(exit_processing_failed, subject,
                  "the plug-in's settings have no usable output image descriptor");
  // Size and format must match exactly, but the stride may differ as long as a row fits: 17 pixels
  // need (17 + 7) / 8 = 3 bytes.
  if (out.width != image.width || out.height != image.height || out.pixel_size != 1 ||
      out.channels != 1 || out.stride < (image.width + 7) / 8 || out.data == 0)
    throw failure(exit_processing_failed, subject,
                  "the plug-in's output image descriptor does not match the input");

  host_cells& c = cells();
  // Zeroed before the bar starts, so it cannot show counts left by an earlier run.
  std::atomic_ref<int32_t>(c.processed).store(0);
  std::atomic_ref<int32_t>(c.total).store(0);
  set_location(settings, keys::ProcessingSize, &c.total);
  set_location(settings, keys::ProcessingPtr, &c.processed);
  set_location(settings, keys::NCoreKillSignal, &c.abort);
  // Marshalled last, because ExecuteFilter gets this buffer and not the tree: a key set after this
  // line would not reach the run.
  const FilterSpace::marshalled_ptr run(settings.XML_Tree_Marshal());

  if (interrupt_requested()) throw failure(exit_interrupted, subject, "cancelled, nothing written");
  bool ok;
  {
    // The inner block ends the bar's life before any failure below is thrown.
    progress_bar bar(c, request.show_progress, request.bar_label);
    ok = execute_filter_(run.get());
  }
  // Asked before `ok` is looked at, so a run that gives false because it was cancelled is reported
  // as interrupted and not as a processing failure.
  if (interrupt_requested()) throw failure(exit_interrupted, subject, "cancelled, nothing written");
  if (!ok)
    throw failure(exit_processing_failed, subject,
                  "the plug-in failed to thin the image (ExecuteFilter gave false)");

  // A plug-in may name a buffer of its own instead of ours: its rows are
  // copied into ours (it is released at the end).
  if (out.data != reinterpret_cast<intptr_t>(image.data)) {
    const auto* src = reinterpret_cast<const uint8_t*>(out.data);
    const size_t row_bytes = static_cast<size_t>(image.width + 7) / 8;
    // Rows are copied one by one because the two strides may differ; bytes between a row's end and
    // the host's stride keep their values.
    for (int32_t y = 0; y < image.height; ++y)
      std::memcpy(image.data + static_cast<size_t>(y) * static_cast<size_t>(image.stride),
                  src + static_cast<size_t>(y) * static_cast<size_t>(out.stride), row_bytes);
  }
}

void plugin::settle_for_windows(const bitmap& sample, thinning_request& request) const {
  // complete_settings clears both requests, so a second call with the same request returns here.
  if (!request.dialog && !request.save_settings) return;
  xml_node root;
  host_tree::add_input_descriptor(root, sample.width, sample.height, sample.stride,
                                  sample.bits.get());
  // Nothing is executed on the sample, so the settings are not asked to run in place, and an
  // output buffer allocated for them is released straight away.
  root.XmlSetChildValueByName(keys::RunLocal, 0);
  const std::unique_ptr<xml_node> settings = complete_settings(root, as_rows(sample), request);
  release_output(*settings, as_rows(sample));
}

std::unique_ptr<xml_node> plugin::complete_settings(xml_node& root, const plugin_rows& own,
                                                    thinning_request& request) const {
  const std::string& subject = request.label;
  // The dialog's slider cannot show a limit past 0 to 40, and Apply with the
  // slider unmoved would keep it: the dialog is given the nearest one it
  // shows, so that what the window shows when Apply is pressed is what runs.
  root.XmlSetChildValueByName(keys::FilteringIterationsLimit,
                              request.dialog
                                  ? std::clamp(request.iterations_limit, 0, dialog_largest_limit)
                                  : request.iterations_limit);
  if (request.preset != nullptr) apply_settings(*request.preset, root);

  if (request.dialog) {
    // Cancel and failure both answer 0; a silent call first tells them apart.
    release_output(*silent_settings(root, subject), own);
  }
  // The clock starts after the silent call, so dialog_seconds grows only by the call that shows
  // the dialog.
  const auto asked = std::chrono::steady_clock::now();
  const intptr_t created = create_settings(root, !request.dialog);
  if (request.dialog)
    request.dialog_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  // With a dialog, the silent call has just succeeded on the same tree, so 0 is taken as the
  // user's cancel.
  if (created == 0) {
    if (request.dialog)
      throw failure(exit_dialog_cancelled, subject, "cancelled in the settings dialog");
    throw failure(exit_processing_failed, subject,
                  "the plug-in could not complete the settings (CreateFilterSettings gave 0)");
  }
  auto completed = std::make_unique<xml_node>(reinterpret_cast<const uint8_t*>(created));
  release(created);
  xml_node& settings = *completed;
  try {
    if (request.dialog) {
      // Starts as the requested limit, so there is a value to go on with when the tree's does not
      // convert. Clearing `dialog` afterwards lets later images run with the chosen limit unasked.
      int32_t chosen = request.iterations_limit;
      try {
        settings.XmlGetChildValueByName(keys::FilteringIterationsLimit, chosen);
      } catch (const FilterSpace::conversion_error&) {
      }
      request.iterations_limit = chosen;
      request.dialog = false;
    }
    // Before saving: the file then holds the core choice this run makes.
    settings.XmlSetChildValueByName(keys::NCoreEnabled, request.multi_core ? 1 : 0);
    if (request.save_settings) {
      save_settings(*request.save_settings, settings);
      request.save_settings.reset();
    }
  } catch (...) {
    // The caller never receives the tree when this throws, so its output buffer has to be released
    // here.
    release_output(settings, own);
    throw;
  }
  return completed;
}

void plugin::thin_window(uint8_t* bits, int32_t width, int32_t height, int32_t stride,
                         int32_t limit, const thinning_request& request, bool multi_core,
                         host_cells& own) const {
  const std::string& subject = request.label;
  xml_node root;
  host_tree::add_input_descriptor(root, width, height, stride, bits);
  if (request.preset != nullptr) apply_settings(*request.preset, root);
  // In place: the window is the host's own copy.
  root.XmlSetChildValueByName(keys::RunLocal, 1);
  // Set after the preset, as is RunLocal, so that the window's own values come last.
  root.XmlSetChildValueByName(keys::FilteringIterationsLimit, limit);
  const std::unique_ptr<xml_node> completed = silent_settings(root, subject);
  xml_node& settings = *completed;
  settings.XmlSetChildValueByName(keys::NCoreEnabled, multi_core ? 1 : 0);
  descriptor out;
  // Stricter than `thin`: stride and address must be the window's own, because no rows are copied
  // back afterwards.
  if (!read_descriptor(settings, keys::OutputImage0, out) || out.width != width ||
      out.height != height || out.stride != stride ||
      out.data != reinterpret_cast<intptr_t>(bits))
    throw failure(exit_processing_failed, subject,
                  "the plug-in's output image descriptor does not match the window");
  // The counts belong to this call alone, so windows on other threads do not disturb them; only
  // the abort cell is common, and one cancel reaches every window.
  std::atomic_ref<int32_t>(own.processed).store(0);
  std::atomic_ref<int32_t>(own.total).store(0);
  set_location(settings, keys::ProcessingSize, &own.total);
  set_location(settings, keys::ProcessingPtr, &own.processed);
  set_location(settings, keys::NCoreKillSignal, &cells().abort);
  const FilterSpace::marshalled_ptr run(settings.XML_Tree_Marshal());
  if (!execute_filter_(run.get()))
    throw failure(exit_processing_failed, subject,
                  "the plug-in failed to thin the image (ExecuteFilter gave false)");
}

}  // namespace thin
