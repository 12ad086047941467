/*
 * Reads, converts and stores single pixels, and converts whole planes row by row. A store first
 * converts the value to the target depth, then changes only that pixel's bits. The plane
 * conversions do not use the depth conversion: they apply their own rules for object and
 * background, and write into a fresh zeroed array, so row padding stays 0.
 */
#include "util/pixels.h"

#include <cstddef>

namespace FilterSpace {

namespace {

// Both factors are widened before multiplying, since 50000 rows of 50000 bytes already exceed 32
// bits.
const uint8_t* row(const uint8_t* img, int32_t s, int32_t y) {
  return img + std::ptrdiff_t(y) * std::ptrdiff_t(s);
}
uint8_t* row(uint8_t* img, int32_t s, int32_t y) {
  return img + std::ptrdiff_t(y) * std::ptrdiff_t(s);
}

int32_t average(int32_t rgb) {
  return ((rgb & 0xFF) + ((rgb >> 8) & 0xFF) + ((rgb >> 16) & 0xFF)) / 3;
}

// Copies v into all three bytes, 0x80 giving 0x808080; v must be 0 to 255, or the bytes would
// carry into each other.
constexpr int32_t grey24(int32_t v) { return v * 0x010101; }

// Zero-filled: the bit-plane writer changes single bits of its result bytes,
// which must not start out indeterminate.
uint8_t* new_plane(int32_t height, int32_t strideout) {
  // A height or stride of zero or less gives an empty array, which the caller must still delete[].
  const std::size_t n =
      height > 0 && strideout > 0 ? std::size_t(height) * std::size_t(strideout) : 0;
  return new uint8_t[n]();
}

// Pixel 10 is in byte 1, shifted right by 5.
int32_t bit_of(const uint8_t* r, int32_t x) { return (r[x / 8] >> (7 - x % 8)) & 1; }

}  // namespace

int32_t get_pixel_value(const uint8_t* img, int32_t s, int32_t x, int32_t y, int32_t bits) {
  const uint8_t* r = row(img, s, y);
  switch (bits) {
    case 1:
      return bit_of(r, x);
    case 4:
      return x % 2 == 0 ? r[x / 2] >> 4 : r[x / 2] & 0x0F;
    case 8:
      return r[x];
    case 24: {
      const uint8_t* p = r + std::ptrdiff_t(x) * 3;
      return p[0] | (p[1] << 8) | (p[2] << 16);
    }
    default:
      return 0;
  }
}

int32_t convert_pixel_value(int32_t bits_src, int32_t bits_dst, int32_t v) {
  // Stray high bits are cut off first, so the cases below can rely on v's range. Depths of 32 and
  // more skip the mask, because shifting a 32-bit value that far is undefined.
  if (bits_src <= 0)
    v = 0;
  else if (bits_src < 32)
    v = int32_t(uint32_t(v) & ((uint32_t(1) << bits_src) - 1));

  switch (bits_src) {
    case 1:
      switch (bits_dst) {
        case 4: return v ? 15 : 0;
        case 8: return v ? 255 : 0;
        case 24: return v ? grey24(255) : 0;
        default: return v;
      }
    case 4:
      switch (bits_dst) {
        // Keeping the top bit splits the range in half: 7 gives 0 and 8 gives 1. The 8-bit and
        // 24-bit sources split at 128 in the same way.
        case 1: return v >> 3;
        case 8: return v * 17;  // 15 -> 255: the full range, as for the other depths
        case 24: return grey24(v * 17);
        default: return v;
      }
    case 8:
      switch (bits_dst) {
        case 1: return v >> 7;
        case 4: return v >> 4;
        case 24: return grey24(v);
        default: return v;
      }
    case 24:
      switch (bits_dst) {
        // The average is rounded down: pure 0x0000FF averages 85 and so becomes 0.
        case 1: return average(v) >> 7;
        case 4: return average(v) >> 4;
        case 8: return average(v);
        default: return v;
      }
    default:
      return v;
  }
}

void set_pixel_value(uint8_t* img, int32_t s, int32_t x, int32_t y, int32_t bits_src,
                     int32_t bits_dst, int32_t v) {
  v = convert_pixel_value(bits_src, bits_dst, v);
  uint8_t* r = row(img, s, y);
  switch (bits_dst) {
    // Depths below 8 bits rewrite the whole byte to change one pixel, so two threads must not
    // store into the same byte at once. Pixel 3 has mask 0x10.
    case 1: {
      const auto m = uint8_t(0x80 >> (x % 8));
      r[x / 8] = uint8_t((r[x / 8] & ~m) | ((v & 1) ? m : 0));
      break;
    }
    case 4: {
      uint8_t& b = r[x / 2];
      b = x % 2 == 0 ? uint8_t((b & 0x0F) | ((v & 0x0F) << 4)) : uint8_t((b & 0xF0) | (v & 0x0F));
      break;
    }
    case 8:
      r[x] = uint8_t(v);
      break;
    case 24: {
      uint8_t* p = r + std::ptrdiff_t(x) * 3;
      p[0] = uint8_t(v);
      p[1] = uint8_t(v >> 8);
      p[2] = uint8_t(v >> 16);
      break;
    }
    default:
      break;
  }
}

uint8_t* convert_bitplane_to_byteplane(const uint8_t* in, int32_t width, int32_t height,
                                       int32_t stridein, int32_t strideout) {
  uint8_t* out = new_plane(height, strideout);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = row(in, stridein, y);
    uint8_t* dst = row(out, strideout, y);
    // The sense flips here: a set bit is background and becomes 0. Each output row needs at least
    // `width` bytes.
    for (int32_t x = 0; x < width; ++x) dst[x] = bit_of(src, x) ? 0 : 1;
  }
  return out;
}

uint8_t* convert_byteplane_to_rgbplane(const uint8_t* in, int32_t width, int32_t height,
                                       int32_t stridein, int32_t strideout) {
  uint8_t* out = new_plane(height, strideout);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = row(in, stridein, y);
    uint8_t* dst = row(out, strideout, y);
    for (int32_t x = 0; x < width; ++x) {
      // Any nonzero byte counts as object, not just 1. Each output row needs at least 3 * width
      // bytes.
      const uint8_t c = src[x] != 0 ? 0 : 255;
      uint8_t* p = dst + std::ptrdiff_t(x) * 3;
      p[0] = p[1] = p[2] = c;
    }
  }
  return out;
}

uint8_t* convert_bitplane_to_rgbplane(const uint8_t* in, int32_t width, int32_t height,
                                      int32_t stridein, int32_t strideout) {
  uint8_t* out = new_plane(height, strideout);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = row(in, stridein, y);
    uint8_t* dst = row(out, strideout, y);
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t c = bit_of(src, x) ? 255 : 0;
      uint8_t* p = dst + std::ptrdiff_t(x) * 3;
      p[0] = p[1] = p[2] = c;
    }
  }
  return out;
}

uint8_t* convert_rgbplane_to_bitplane(const uint8_t* in, int32_t width, int32_t height,
                                      int32_t stridein, int32_t strideout) {
  uint8_t* out = new_plane(height, strideout);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = row(in, stridein, y);
    uint8_t* dst = row(out, strideout, y);
    for (int32_t x = 0; x < width; ++x) {
      const auto m = uint8_t(0x80 >> (x % 8));
      // Only the first of the three bytes is looked at, and its value is not compared with a
      // threshold: 128 gives 1 at x = 0 (mask 0x80) but 0 at x = 1 (mask 0x40).
      dst[x / 8] = uint8_t((dst[x / 8] & ~m) | (src[std::ptrdiff_t(x) * 3] & m));
    }
  }
  return out;
}

}  // namespace FilterSpace
