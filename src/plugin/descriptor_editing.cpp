// Descriptor editing: the mask location, clipped copies from the input image
// into the output image, and repointing the output descriptor.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "plugin/image_filter.h"
#include "thinning/keys.h"

namespace FilterSpace {

namespace {

// One image as the clipping copy sees it: `height` rows of `stride` bytes,
// each row holding `width` pixels of `b` bytes.
struct plane_view {
  const uint8_t* data;
  int32_t width, height, stride;
};

// Copies the rectangle (sx, sy, sw, sh) of `in` (a zero sw or sh: to the
// image's edge) to the top-left corner of `out`. The start is clamped into
// the input image, and the rectangle is cut so that it lies within the
// input, within the output and within both images' rows of `stride` bytes:
// nothing outside either buffer is read or written. A negative sw or sh, an
// image without pixels or a b of 0 copies nothing.
void clip_copy(const plane_view& in, uint8_t* out, int32_t out_width, int32_t out_height,
               int32_t out_stride, int32_t b, int32_t sx, int32_t sy, int32_t sw, int32_t sh) {
  if (b <= 0 || in.width <= 0 || in.height <= 0 || out_width <= 0 || out_height <= 0) return;
  if (sw < 0 || sh < 0) return;
  const int64_t x0 = std::clamp<int64_t>(sx, 0, in.width - 1);
  const int64_t y0 = std::clamp<int64_t>(sy, 0, in.height - 1);

  int64_t w = in.width - x0;
  if (sw != 0) w = std::min<int64_t>(w, sw);
  w = std::min<int64_t>({w, out_width, int64_t(in.stride) / b - x0, int64_t(out_stride) / b});
  int64_t h = in.height - y0;
  if (sh != 0) h = std::min<int64_t>(h, sh);
  h = std::min<int64_t>(h, out_height);
  if (w <= 0 || h <= 0) return;

  const uint8_t* src = in.data + y0 * in.stride + x0 * b;
  const auto row_bytes = std::size_t(w * b);
  for (int64_t y = 0; y < h; ++y) {
    std::memmove(out + y * out_stride, src + y * in.stride, row_bytes);
  }
}

}  // namespace

bool ImageFilterBase::GetMaskPtr(xml_node* fs, uint8_t*& mask) {
  if (fs == nullptr) return false;
  xml_node* m = nullptr;
  if (!fs->XmlGetChildByName(m, keys::Mask)) {
    mask = nullptr;
    return true;  // no mask is not an error
  }
  intptr_t location = 0;
  if (!m->XmlGetChildPtrValueByName(keys::Data, location)) {
    mask = nullptr;
    return false;
  }
  mask = reinterpret_cast<uint8_t*>(location);
  return true;
}

void ImageFilterBase::ClipImage(filtersettings* f, int32_t sx, int32_t sy, int32_t sw,
                                int32_t sh) {
  if (f == nullptr || f->InData == nullptr || f->OutData == nullptr) return;
  if (f->InPixelSize != f->OutPixelSize) return;
  // The record knows one size, the input's; the output is taken to hold as
  // many pixels, in rows of OutStride bytes.
  clip_copy({f->InData, f->Width, f->Height, f->InStride}, f->OutData, f->Width, f->Height,
            f->OutStride, f->InChannelCount, sx, sy, sw, sh);
}

void ImageFilterBase::ClipImage(xml_node* fs, int32_t sx, int32_t sy, int32_t sw, int32_t sh) {
  if (fs == nullptr) return;
  xml_node* input = nullptr;
  xml_node* output = nullptr;
  if (!fs->XmlGetChildByName(input, keys::InputImage0) ||
      !fs->XmlGetChildByName(output, keys::OutputImage0))
    return;

  struct descriptor {
    int32_t width = 0, height = 0, stride = 0, packed = 0, interleaved = 0, channels = 0,
            pixel_size = 0;
    uint8_t* data = nullptr;
  } in, out;
  const auto read = [](xml_node* n, descriptor& d) {
    return GetOneImageSetting(n, d.width, d.height, d.stride, d.packed, d.interleaved,
                              d.channels, d.pixel_size, d.data) == 0;
  };
  if (!read(input, in) || !read(output, out)) return;
  if (in.data == nullptr || out.data == nullptr) return;
  // ChannelCount is not compared: the bytes per pixel come from PixelSize.
  if (in.packed != out.packed || in.interleaved != out.interleaved ||
      in.pixel_size != out.pixel_size)
    return;

  // Whole bytes per pixel only: one- and four-bit formats copy nothing.
  clip_copy({in.data, in.width, in.height, in.stride}, out.data, out.width, out.height,
            out.stride, in.pixel_size / 8, sx, sy, sw, sh);
}

void ImageFilterBase::UpdateDestinationPointer(xml_node* filtersetting, int32_t stride,
                                               intptr_t data) {
  if (filtersetting == nullptr) return;
  xml_node* output = nullptr;
  xml_node* node = nullptr;
  if (!filtersetting->XmlGetChildByName(output, keys::OutputImage0) ||
      !output->XmlGetChildByName(node, keys::Stride))
    return;
  node->XmlSetIntValue(stride);
  if (!output->XmlGetChildByName(node, keys::Data)) return;  // the new stride stays
  node->XmlSetIntPtrValue(data);
}

}  // namespace FilterSpace
