// A stand-in plug-in for the Python package's tests. STANDIN_MODE (read at
// each call) picks what it does:
//   "spin"      ExecuteFilter reports half an iteration done, then waits until
//               the host raises its abort cell (at most 30 s, then false);
//   "scribble"  as "spin", but after the abort it does what a plug-in at its
//               worst may do: it lowers the cell, writes "scribbling" on
//               standard output and goes on writing its output buffer and
//               cells until the host raises the cell again (at most 30 s);
//               it writes "running" on standard output when it starts;
//   "settings0" CreateFilterSettings answers 0;
//   "execfalse" ExecuteFilter answers false;
//   "alloc"     CreateFilterSettings hands out an output buffer of its own;
//   "inplace"   CreateFilterSettings makes the input buffer the output;
//   otherwise   ExecuteFilter copies the input into the output.
// standin_outstanding() counts the buffers handed out and not yet released;
// standin_running() the ExecuteFilter calls that have not yet returned.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "thinning/filter_plugin.h"
#include "thinning/keys.h"
#include "tree/xml_node.h"

namespace {

using FilterSpace::xml_node;
namespace keys = FilterSpace::keys;

std::atomic<int> outstanding{0};
std::atomic<int> running{0};

// The test reads these lines from a pipe to know where the call is.
void say(const char* line) {
  const std::string text = std::string(line) + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) std::abort();
}

std::string mode() {
  const char* m = std::getenv("STANDIN_MODE");
  // An unset variable gives an empty string, which matches no mode and so selects the plain copy.
  return m ? m : "";
}

// Ownership passes to the caller, who must give the block back through release_array.
intptr_t hand_out(const xml_node& root) {
  ++outstanding;
  return reinterpret_cast<intptr_t>(root.XML_Tree_Marshal());
}

void add_descriptor(xml_node& root, keys::key name, keys::key pin) {
  xml_node& d = root.XmlAddTag(name);
  d.XmlSetChildValueByName(keys::PinName, pin, false);
  for (keys::key k : {keys::ChannelCount, keys::PixelSize}) d.XmlSetChildValueByName(k, 1);
}

// This answer is counted as well, so a host that only asks for the formats still has something to
// release.
intptr_t supported_formats() {
  xml_node root;
  add_descriptor(root, keys::InputImage0, keys::InputPin);
  add_descriptor(root, keys::OutputImage0, keys::OutputPin);
  return hand_out(root);
}

// The lookup's own result is dropped; v starts at 0, so a key whose lookup writes nothing reads as
// 0.
int32_t get(const xml_node& node, keys::key key) {
  int32_t v = 0;
  node.XmlGetChildValueByName(key, v);
  return v;
}

intptr_t location(const xml_node& node, keys::key key) {
  intptr_t v = 0;
  node.XmlGetChildPtrValueByName(key, v);
  return v;
}

intptr_t create_filter_settings(uint8_t* tree, bool) {
  if (tree == nullptr || mode() == "settings0") return 0;
  xml_node root(tree);
  xml_node* out = nullptr;
  if (mode() == "alloc" && root.XmlGetChildByName(out, keys::OutputImage0)) {
    ++outstanding;
    auto* buffer = new uint8_t[size_t(get(*out, keys::Height)) * size_t(get(*out, keys::Stride))];
    out->XmlSetChildValueByName(keys::Data,
                                FilterSpace::format_int(reinterpret_cast<intptr_t>(buffer)), false);
  }
  xml_node* in = nullptr;
  if (mode() == "inplace" && root.XmlGetChildByName(out, keys::OutputImage0) &&
      root.XmlGetChildByName(in, keys::InputImage0))
    out->XmlSetChildValueByName(keys::Data, FilterSpace::format_int(location(*in, keys::Data)),
                                false);
  return hand_out(root);
}

// Waits until the abort cell is raised, at most 30 s.
bool wait_for_abort(int32_t* abort) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::atomic_ref<int32_t>(*abort).load() == 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool run(uint8_t* tree) {
  if (tree == nullptr || mode() == "execfalse") return false;
  xml_node root(tree);
  xml_node *in = nullptr, *out = nullptr;
  if (!root.XmlGetChildByName(in, keys::InputImage0) ||
      !root.XmlGetChildByName(out, keys::OutputImage0))
    return false;
  auto* dst = reinterpret_cast<uint8_t*>(location(*out, keys::Data));
  const size_t out_size = size_t(get(*out, keys::Height)) * size_t(get(*out, keys::Stride));
  if (mode() == "spin" || mode() == "scribble") {
    auto* total = reinterpret_cast<int32_t*>(location(root, keys::ProcessingSize));
    auto* processed = reinterpret_cast<int32_t*>(location(root, keys::ProcessingPtr));
    auto* abort = reinterpret_cast<int32_t*>(location(root, keys::NCoreKillSignal));
    std::atomic_ref<int32_t>(*total).store(1);
    std::atomic_ref<int32_t>(*processed).store(4);
    if (mode() == "scribble") say("running");
    if (!wait_for_abort(abort)) return false;
    std::atomic_ref<int32_t>(*abort).store(0);
    if (mode() == "scribble") {
      say("scribbling");
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (int32_t round = 0; std::atomic_ref<int32_t>(*abort).load() == 0; ++round) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::memset(dst, round & 0xff, out_size);
        std::atomic_ref<int32_t>(*processed).store(round % 8);
        std::atomic_ref<int32_t>(*total).store(1);
        std::this_thread::yield();
      }
      std::atomic_ref<int32_t>(*abort).store(0);
    }
    return true;
  }
  const auto* src = reinterpret_cast<const uint8_t*>(location(*in, keys::Data));
  for (int32_t y = 0; y < get(*in, keys::Height); ++y)
    std::memmove(dst + size_t(y) * size_t(get(*out, keys::Stride)),
                 src + size_t(y) * size_t(get(*in, keys::Stride)), size_t(get(*in, keys::Stride)));
  return true;
}

bool execute_filter(uint8_t* tree) {
  ++running;
  const bool ok = run(tree);
  --running;  // the last thing the call does: nothing is written after it
  return ok;
}

void release_array(void* p) {
  // Null was never counted, so it must not lower the count; delete[] accepts it.
  if (p != nullptr) --outstanding;
  delete[] static_cast<uint8_t*>(p);
}

}  // namespace

// Exported by its plain C name, even when the library is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) int standin_outstanding() {
  return outstanding.load();
}

extern "C" __attribute__((visibility("default"))) int standin_running() { return running.load(); }

extern "C" void* filter_plugin_lookup(const char* type, const char* member) {
  // Null arguments become empty strings first, because a std::string cannot be built from null.
  const std::string t = type ? type : "", m = member ? member : "";
  // The release function belongs to another type name than the filter members, so it is matched
  // before that type is required. The caller must cast each pointer back to its exact signature.
  if (t == kThinningAllocatorType && m == kReleaseArray)
    return reinterpret_cast<void*>(&release_array);
  if (t != kThinningImageFilterType) return nullptr;
  if (m == kGetSupportedFormats) return reinterpret_cast<void*>(&supported_formats);
  if (m == kCreateFilterSettings) return reinterpret_cast<void*>(&create_filter_settings);
  if (m == kExecuteFilter) return reinterpret_cast<void*>(&execute_filter);
  return nullptr;
}
