/*
 * Builds the tree entry that describes a 1-bit input image and reads result descriptors back out
 * of a tree. The pixels themselves stay where they are: the tree carries only their location,
 * written as a decimal number, so the buffer must outlive every use of that number.
 */
#include "host_tree.h"

namespace host_tree {

using FilterSpace::xml_node;
namespace keys = FilterSpace::keys;

void set_location(xml_node& node, keys::key key, const void* p) {
  node.XmlSetChildValueByName(key, FilterSpace::format_int(reinterpret_cast<intptr_t>(p)), false);
}

namespace {

void add_descriptor(xml_node& root, keys::key name, keys::key pin, int32_t width, int32_t height,
                    int32_t stride, const void* data) {
  // Built on the first call and shared by later ones.
  static const FilterSpace::text channel0 = FilterSpace::text(keys::ChannelPrefix) + u"0";
  xml_node& in = root.XmlAddTag(name);
  in.XmlSetChildValueByName(keys::PinName, pin, false);
  in.XmlSetChildValueByName(keys::Width, width);
  in.XmlSetChildValueByName(keys::Height, height);
  in.XmlSetChildValueByName(keys::Stride, stride);
  in.XmlSetChildValueByName(keys::Packed, 1);
  in.XmlSetChildValueByName(keys::Interleaved, 1);
  in.XmlSetChildValueByName(keys::ChannelCount, 1);
  in.XmlSetChildValueByName(keys::PixelSize, 1);
  set_location(in, keys::Data, data);
  // One bit for the single channel, in agreement with the channel count and pixel size of 1 above.
  in.XmlAddTag(keys::ChannelsBitAllocation).XmlSetChildValueByName(channel0, 1);
}

}  // namespace

void add_input_descriptor(xml_node& root, int32_t width, int32_t height, int32_t stride,
                          const void* data) {
  add_descriptor(root, keys::InputImage0, keys::InputPin, width, height, stride, data);
}

bool read_descriptor(const xml_node& root, keys::key name, descriptor& d) {
  xml_node* node = nullptr;
  if (!root.XmlGetChildByName(node, name)) return false;
  try {
    // The chain stops at the first field that cannot be read, so after a false return `d` may
    // already hold the fields before it.
    return node->XmlGetChildValueByName(keys::Width, d.width) &&
           node->XmlGetChildValueByName(keys::Height, d.height) &&
           node->XmlGetChildValueByName(keys::Stride, d.stride) &&
           node->XmlGetChildValueByName(keys::ChannelCount, d.channels) &&
           node->XmlGetChildValueByName(keys::PixelSize, d.pixel_size) &&
           node->XmlGetChildPtrValueByName(keys::Data, d.data);
  } catch (const FilterSpace::conversion_error&) {
    return false;
  }
}

}  // namespace host_tree
