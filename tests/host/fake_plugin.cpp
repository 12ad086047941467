// A stand-in plug-in for the paths of `thin` a real plug-in does not take on
// demand: failures, and runs that last until the test ends them.
// FAKE_PLUGIN_MODE picks its behaviour: "missing" (no ExecuteFilter),
// "settings0" (CreateFilterSettings answers 0), "cancel" (0 only when not
// silent, as a cancelled dialog), "execfalse" (ExecuteFilter answers false),
// "slowdialog" (a dialog the user keeps open for a second), "dialog" (a
// dialog that writes the limit it was opened at, the tree's
// "FilteringIterationsLimit", into the file FAKE_PLUGIN_SHOWN, and is
// applied with nothing moved), "spin"
// (ExecuteFilter reports half an iteration done and runs until the host
// raises the abort cell, or until the file FAKE_PLUGIN_RELEASE names exists),
// "stubborn" (as "spin", but deaf to the abort cell); otherwise it copies the
// input. In the last two modes ExecuteFilter makes the file
// FAKE_PLUGIN_RUNNING names once it runs, and that name with ".abort" added
// once it sees the abort cell raised; it gives up (false) after a minute.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "thinning/filter_plugin.h"
#include "thinning/keys.h"
#include "tree/xml_node.h"

namespace {

using FilterSpace::xml_node;
namespace keys = FilterSpace::keys;

std::string mode() {
  const char* m = std::getenv("FAKE_PLUGIN_MODE");
  return m ? m : "";
}

void add_descriptor(xml_node& root, keys::key name, keys::key pin) {
  xml_node& d = root.XmlAddTag(name);
  d.XmlSetChildValueByName(keys::PinName, pin, false);
  for (keys::key k : {keys::Width, keys::Height, keys::Stride}) d.XmlSetChildValueByName(k, 0);
  for (keys::key k : {keys::Packed, keys::Interleaved, keys::ChannelCount, keys::PixelSize})
    d.XmlSetChildValueByName(k, 1);
  d.XmlSetChildValueByName(keys::Data, 0);
  d.XmlAddTag(keys::ChannelsBitAllocation).XmlSetChildValueByName(u"Channel0", 1);
}

intptr_t supported_formats() {
  xml_node root;
  root.XmlSetChildValueByName(keys::InputImageCount, 1);
  root.XmlSetChildValueByName(keys::OutputImageCount, 1);
  add_descriptor(root, keys::InputImage0, keys::InputPin);
  add_descriptor(root, keys::OutputImage0, keys::OutputPin);
  return reinterpret_cast<intptr_t>(root.XML_Tree_Marshal());
}

// The output is the input's own buffer, so "thinning" leaves it as it is.
intptr_t create_filter_settings(uint8_t* tree, bool silent) {
  if (tree == nullptr || mode() == "settings0" || (mode() == "cancel" && !silent)) return 0;
  if (mode() == "slowdialog" && !silent) std::this_thread::sleep_for(std::chrono::seconds(1));
  xml_node root(tree);
  if (mode() == "dialog" && !silent) {
    if (FILE* f = std::fopen(std::getenv("FAKE_PLUGIN_SHOWN"), "w")) {
      std::u16string limit = u"(none)";
      root.XmlGetChildValueByName(keys::FilteringIterationsLimit, limit);
      for (const char16_t c : limit) std::fputc(static_cast<char>(c), f);
      std::fclose(f);
    }
  }
  xml_node* in = nullptr;
  if (!root.XmlGetChildByName(in, keys::InputImage0)) return 0;
  const std::unique_ptr<uint8_t[]> copy(in->XML_Tree_Marshal());
  auto out = std::make_unique<xml_node>(copy.get());
  out->name = keys::OutputImage0;
  out->parent = &root;
  root.XmlRemoveChildByName(keys::OutputImage0);
  root.XmlAppendChild(std::move(out));
  return reinterpret_cast<intptr_t>(root.XML_Tree_Marshal());
}

int32_t* cell(const xml_node& root, keys::key name) {
  intptr_t location = 0;
  root.XmlGetChildPtrValueByName(name, location);
  return reinterpret_cast<int32_t*>(location);
}

bool file_exists(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0;
}

void touch(const char* path) {
  if (FILE* f = std::fopen(path, "w")) std::fclose(f);
}

// A run that lasts until the host stops it (or, with "stubborn", never
// listens): the test decides when it ends, however fast the machine.
bool run_until_stopped(const xml_node& root, bool hear_abort) {
  int32_t* total = cell(root, keys::ProcessingSize);
  int32_t* processed = cell(root, keys::ProcessingPtr);
  int32_t* abort = cell(root, keys::NCoreKillSignal);
  if (total == nullptr || processed == nullptr || abort == nullptr) return false;
  std::atomic_ref<int32_t>(*total).store(1);
  std::atomic_ref<int32_t>(*processed).store(4);  // half of the eight passes over one pixel
  const char* running = std::getenv("FAKE_PLUGIN_RUNNING");
  const std::string heard = running ? std::string(running) + ".abort" : "";
  if (running) touch(running);
  const char* release = std::getenv("FAKE_PLUGIN_RELEASE");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool raised = false;
  while (!(hear_abort && raised) && !file_exists(release)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    if (!raised && std::atomic_ref<int32_t>(*abort).load() != 0) {
      raised = true;
      if (running) touch(heard.c_str());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::atomic_ref<int32_t>(*abort).store(0);  // as the plug-in does when a run ends
  return true;
}

bool execute_filter(uint8_t* tree) {
  if (tree == nullptr || mode() == "execfalse") return false;
  if (mode() == "spin" || mode() == "stubborn")
    return run_until_stopped(xml_node(tree), mode() == "spin");
  return true;
}

void release_array(void* p) { delete[] static_cast<uint8_t*>(p); }

}  // namespace

extern "C" void* filter_plugin_lookup(const char* type, const char* member) {
  const std::string t = type ? type : "", m = member ? member : "";
  if (t == kThinningAllocatorType && m == kReleaseArray)
    return reinterpret_cast<void*>(&release_array);
  if (t != kThinningImageFilterType) return nullptr;
  if (m == kGetSupportedFormats) return reinterpret_cast<void*>(&supported_formats);
  if (m == kCreateFilterSettings) return reinterpret_cast<void*>(&create_filter_settings);
  if (m == kExecuteFilter && mode() != "missing") return reinterpret_cast<void*>(&execute_filter);
  return nullptr;
}
