// A stand-in plug-in for the failure paths of `thin`. FAKE_PLUGIN_MODE picks
// its behaviour: "missing" (no ExecuteFilter), "settings0" (CreateFilterSettings
// answers 0), "cancel" (0 only when not silent, as a cancelled dialog),
// "execfalse" (ExecuteFilter answers false), "slowdialog" (a dialog the user
// keeps open for two seconds); otherwise it copies the input.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <chrono>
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
  if (mode() == "slowdialog" && !silent) std::this_thread::sleep_for(std::chrono::seconds(2));
  xml_node root(tree);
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

bool execute_filter(uint8_t* tree) { return tree != nullptr && mode() != "execfalse"; }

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
