/*
 * Turns a plain description of a run into the bytes a host would send, and runs ExecuteFilter on
 * them. run_into collects locations without copying pixels, host_tree writes them as children of a
 * root, marshal makes the byte block and execute passes it to one of the two boundaries. The tree
 * holds locations as text, so images and cells must stay alive until the call returns.
 */
#include "support/host_tree.h"

#include <string>

#include "plugin/image_filter.h"
#include "support/plugin_loader.h"
#include "thinning/keys.h"

namespace testsupport {

namespace keys = FilterSpace::keys;
using FilterSpace::xml_node;

namespace {

// Decimal text as a host writes it; deliberately not the plug-in's formatter.
std::u16string decimal(int64_t v) {
  // Digits and a minus sign are ASCII, so widening each char is enough.
  const std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

std::u16string location(const void* p) { return decimal(reinterpret_cast<intptr_t>(p)); }

void add_value(xml_node& parent, std::u16string_view key, std::u16string value) {
  parent.XmlAddTag(key).value = std::move(value);
}

}  // namespace

host_run run_into(const bitimage& in, bitimage& out, host_cells& cells,
                  std::optional<int32_t> limit) {
  host_run run;
  run.input = {in.width, in.height, in.stride, in.data()};
  run.output = host_image{out.width, out.height, out.stride, out.data()};
  run.processed = &cells.processed;
  run.total = &cells.total;
  run.abort = &cells.abort;
  run.iterations_limit = limit;
  return run;
}

void add_descriptor(xml_node& root, std::u16string_view name, std::u16string_view pin,
                    const host_image& image) {
  // The order of the keys matters to tests that compare whole trees by position.
  xml_node& d = root.XmlAddTag(name);
  add_value(d, keys::PinName, std::u16string(pin));
  add_value(d, keys::Width, decimal(image.width));
  add_value(d, keys::Height, decimal(image.height));
  add_value(d, keys::Stride, decimal(image.stride));
  add_value(d, keys::Packed, u"1");
  add_value(d, keys::Interleaved, u"1");
  add_value(d, keys::ChannelCount, u"1");
  add_value(d, keys::PixelSize, u"1");
  add_value(d, keys::Data, location(image.data));
  xml_node& bits = d.XmlAddTag(keys::ChannelsBitAllocation);
  add_value(bits, std::u16string(keys::ChannelPrefix) + u"0", u"1");
}

std::unique_ptr<xml_node> host_tree(const host_run& run) {
  auto root = std::make_unique<xml_node>();
  add_descriptor(*root, keys::InputImage0, keys::InputPin, run.input);
  if (run.output) add_descriptor(*root, keys::OutputImage0, keys::OutputPin, *run.output);
  // What goes into the tree is where the cell lives, not its value, so the host can watch it
  // during the run.
  if (run.total) add_value(*root, keys::ProcessingSize, location(run.total));
  if (run.processed) add_value(*root, keys::ProcessingPtr, location(run.processed));
  if (run.ncore_enabled) add_value(*root, keys::NCoreEnabled, decimal(*run.ncore_enabled));
  if (run.abort) add_value(*root, keys::NCoreKillSignal, location(run.abort));
  if (run.execution_size)
    add_value(*root, keys::NCoreExecutionSize, decimal(*run.execution_size));
  if (run.iterations_limit)
    add_value(*root, keys::FilteringIterationsLimit, decimal(*run.iterations_limit));
  return root;
}

FilterSpace::marshalled_ptr marshal(const host_run& run) {
  // The node tree is gone after this statement; only the marshalled block lives on.
  return FilterSpace::marshalled_ptr(host_tree(run)->XML_Tree_Marshal());
}

bool execute(uint8_t* marshalled, boundary via) {
  if (via == boundary::cpp) return FilterSpace::ImageFilter::ExecuteFilter(marshalled);
  // Loaded at the first call through the C boundary and kept until the process ends.
  static const loaded_plugin plugin;
  const auto execute_filter = plugin.filter<thinning_execute_filter_fn>(kExecuteFilter);
  // A plug-in without this member counts as a failed run.
  return execute_filter != nullptr && execute_filter(marshalled);
}

bool execute(const host_run& run, boundary via) {
  const FilterSpace::marshalled_ptr tree = marshal(run);
  return execute(tree.get(), via);
}

}  // namespace testsupport
