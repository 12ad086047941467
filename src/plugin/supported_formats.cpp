/*
 * Describes one input and one output image, both one-bit, in a tree built on the stack and
 * returned in marshalled form.
 */
#include "plugin/image_filter.h"
#include "thinning/keys.h"

namespace FilterSpace {

namespace {

// A one-channel, one-bit descriptor with no geometry and no buffer yet.
void add_format(xml_node& root, text_view descriptor, text_view pin_name) {
  xml_node* node = &root.XmlAddTag(descriptor);
  ImageFilterBase::CreateImageSetting(node, pin_name, 0, 0, 0, 1, 1, 1, 1, nullptr);
  // The lookup repoints node from the descriptor to its ChannelsBitAllocation child, so the one
  // bit of channel 0 is recorded there.
  if (node->XmlGetChildByName(node, keys::ChannelsBitAllocation))
    ImageFilterBase::SetChannelsBitAllocation(node, 0, 1);
}

}  // namespace

intptr_t ImageFilter::GetSupportedFormats() {
  xml_node root;
  root.XmlAddTag(keys::InputImageCount).XmlSetIntValue(1);
  root.XmlAddTag(keys::OutputImageCount).XmlSetIntValue(1);
  add_format(root, keys::InputImage0, keys::InputPin);
  add_format(root, keys::OutputImage0, keys::OutputPin);
  return reinterpret_cast<intptr_t>(root.XML_Tree_Marshal());
}

}  // namespace FilterSpace
