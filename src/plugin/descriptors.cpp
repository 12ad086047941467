// Image descriptors: the "InputImage0" / "OutputImage0" subtrees that give an
// image's geometry, format and the location of its pixel buffer.
#include "plugin/image_filter.h"
#include "thinning/keys.h"

namespace FilterSpace {

int32_t ImageFilterBase::GetOneImageSetting(xml_node* fs, int32_t& Width, int32_t& Height,
                                            int32_t& Stride, int32_t& Packed,
                                            int32_t& Interleaved, int32_t& ChannelCount,
                                            int32_t& PixelSize, uint8_t*& Data) {
  if (fs == nullptr) return 1;
  // Each output is written as soon as its key is read: callers rely on the
  // keys before a missing one being filled in.
  if (!fs->XmlGetChildValueByName(keys::Width, Width)) return 10;
  if (!fs->XmlGetChildValueByName(keys::Height, Height)) return 11;
  if (!fs->XmlGetChildValueByName(keys::Stride, Stride)) return 12;
  if (!fs->XmlGetChildValueByName(keys::Packed, Packed)) return 13;
  if (!fs->XmlGetChildValueByName(keys::Interleaved, Interleaved)) return 14;
  if (!fs->XmlGetChildValueByName(keys::ChannelCount, ChannelCount)) return 15;
  if (!fs->XmlGetChildValueByName(keys::PixelSize, PixelSize)) return 16;
  intptr_t data = 0;
  if (!fs->XmlGetChildPtrValueByName(keys::Data, data)) return 17;
  Data = reinterpret_cast<uint8_t*>(data);
  return 0;
}

void ImageFilterBase::CreateImageSetting(xml_node* fs, text_view pin_name, int32_t Width,
                                         int32_t Height, int32_t Stride, int32_t Packed,
                                         int32_t Interleaved, int32_t ChannelCount,
                                         int32_t PixelSize, uint8_t* Data) {
  if (fs == nullptr) return;
  fs->Dispose();  // the node keeps its own name, attributes and value
  fs->XmlAddTag(keys::PinName).value = text(pin_name);
  fs->XmlAddTag(keys::Width).XmlSetIntValue(Width);
  fs->XmlAddTag(keys::Height).XmlSetIntValue(Height);
  fs->XmlAddTag(keys::Stride).XmlSetIntValue(Stride);
  fs->XmlAddTag(keys::Packed).XmlSetIntValue(Packed);
  fs->XmlAddTag(keys::Interleaved).XmlSetIntValue(Interleaved);
  fs->XmlAddTag(keys::ChannelCount).XmlSetIntValue(ChannelCount);
  fs->XmlAddTag(keys::PixelSize).XmlSetIntValue(PixelSize);
  fs->XmlAddTag(keys::Data).XmlSetIntPtrValue(reinterpret_cast<intptr_t>(Data));
  fs->XmlAddTag(keys::ChannelsBitAllocation);
}

void ImageFilterBase::SetChannelsBitAllocation(xml_node* fs, int32_t Channel,
                                               int32_t BitAllocation) {
  if (fs == nullptr) return;
  fs->XmlSetChildValueByName(text(keys::ChannelPrefix) + format_int(Channel), BitAllocation);
}

}  // namespace FilterSpace
