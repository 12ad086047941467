// The base class's pixel operations, offered to the filters built on it.
#include "plugin/image_filter.h"
#include "util/pixels.h"

namespace FilterSpace {

int32_t ImageFilterBase::GetPixelValue(uint8_t* img, int32_t s, int32_t x, int32_t y,
                                       int32_t bits) {
  return get_pixel_value(img, s, x, y, bits);
}

void ImageFilterBase::SetPixelValue(uint8_t* img, int32_t s, int32_t x, int32_t y,
                                    int32_t bits_src, int32_t bits_dst, int32_t v) {
  set_pixel_value(img, s, x, y, bits_src, bits_dst, v);
}

}  // namespace FilterSpace
