/*
 * Checks reading and writing single pixels at 1, 4, 8 and 24 bits, and converting whole planes
 * between bit, byte and RGB layouts. Reading is first pinned down on handwritten bytes, because
 * the tests for writing and for the round trip rely on it to inspect their results. Most buffers
 * have rows longer than their pixels need, so code that confuses width with stride fails. An
 * object pixel is 0 in a bit plane, 1 in a byte plane and black in an RGB plane, so the
 * conversions must invert at the right step.
 */
#include "util/pixels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "plugin/image_filter.h"

namespace {

using FilterSpace::ImageFilterBase;

// The conversions return bare arrays that the caller owns; this frees them with delete[] when a
// test ends, also after a failed check.
struct plane_deleter {
  void operator()(uint8_t* p) const { delete[] p; }
};
using plane = std::unique_ptr<uint8_t[], plane_deleter>;

// A small image of `bits` per pixel filled with a byte pattern, so that a
// write which touches a neighbour shows up.
struct image {
  static constexpr int32_t width = 6, height = 3;
  int32_t bits, stride;
  std::vector<uint8_t> data;
  // The pixel bits are rounded up to whole bytes and two spare bytes are added: 3 bytes per row at
  // 1 bit, 5 at 4 bits, 20 at 24 bits.
  explicit image(int32_t b) : bits(b), stride((width * b + 7) / 8 + 2) {
    data.resize(size_t(stride * height));
    // As 37 is odd, the products differ modulo 256 for up to 256 bytes. The largest image here has
    // 60, so no two bytes of an image are equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x5A ^ (i * 37));
  }
  int32_t get(int32_t x, int32_t y) {
    return ImageFilterBase::GetPixelValue(data.data(), stride, x, y, bits);
  }
};

TEST(GetPixelValue, OneBitLeftmostPixelIsTheHighBit) {
  uint8_t row[1] = {128};
  EXPECT_EQ(ImageFilterBase::GetPixelValue(row, 1, 0, 0, 1), 1);
  for (int32_t x = 1; x < 8; ++x) EXPECT_EQ(ImageFilterBase::GetPixelValue(row, 1, x, 0, 1), 0);
}

TEST(GetPixelValue, LayoutOfEachDepth) {
  // Row 1 of each buffer holds the pixel; row 0 is filler that must not be read.
  uint8_t four[4] = {0xFF, 0xFF, 0xA3, 0x00};
  // With stride 2, row 1 starts at 0xA3. The left pixel is the high nibble and the right one the
  // low nibble.
  EXPECT_EQ(ImageFilterBase::GetPixelValue(four, 2, 0, 1, 4), 0xA);
  EXPECT_EQ(ImageFilterBase::GetPixelValue(four, 2, 1, 1, 4), 0x3);
  uint8_t eight[4] = {0, 0, 0, 200};
  EXPECT_EQ(ImageFilterBase::GetPixelValue(eight, 2, 1, 1, 8), 200);
  uint8_t rgb[12] = {0, 0, 0, 0, 0, 0, 9, 9, 9, 10, 20, 31};
  // Pixel 1 of row 1 starts at byte 6 + 3 = 9, and the first byte in memory becomes the lowest of
  // the value.
  EXPECT_EQ(ImageFilterBase::GetPixelValue(rgb, 6, 1, 1, 24), 10 + 20 * 256 + 31 * 65536);
  // Depths other than 1, 4, 8 and 24 read as 0. At 16 bits this pixel would lie beyond the four
  // bytes, so the buffer must not be touched either.
  EXPECT_EQ(ImageFilterBase::GetPixelValue(eight, 2, 1, 1, 2), 0);
  EXPECT_EQ(ImageFilterBase::GetPixelValue(eight, 2, 1, 1, 16), 0);
}

// v is given in the source depth, and stored is what reading back at the destination depth must
// return.
struct depth_case {
  int32_t src, dst, v, stored;
  friend std::ostream& operator<<(std::ostream& os, const depth_case& c) {
    return os << c.src << " to " << c.dst << " bits, v = " << c.v;
  }
};

class SetPixelValueTest : public testing::TestWithParam<depth_case> {};

// Stores at several positions of a patterned image; the pixel reads back as
// expected and every other pixel keeps its value.
TEST_P(SetPixelValueTest, StoresTheConvertedValueAndNothingElse) {
  const depth_case c = GetParam();
  // Takes both edges of the row and both even and odd columns, so at 4 bits each nibble of a byte
  // is written.
  for (int32_t x : {0, 1, 4, 5}) {
    image img(c.dst);
    // A deep copy, since the vector is copied with it; the store below cannot change the
    // reference.
    image before = img;
    ImageFilterBase::SetPixelValue(img.data.data(), img.stride, x, 1, c.src, c.dst, c.v);
    EXPECT_EQ(img.get(x, 1), c.stored) << "x = " << x;
    for (int32_t yy = 0; yy < image::height; ++yy)
      for (int32_t xx = 0; xx < image::width; ++xx) {
        if (xx != x || yy != 1) {
          EXPECT_EQ(img.get(xx, yy), before.get(xx, yy)) << xx << "," << yy;
        }
      }
  }
}

// Packs in the order GetPixelValue uses, first byte lowest: rgb(10, 20, 31) is 10 + 5120 + 2031616
// = 2036746.
constexpr int32_t rgb(int32_t a, int32_t b, int32_t c) { return a | (b << 8) | (c << 16); }

// Going up from 4 bits multiplies by 17, so 15 gives 255 and 2 gives 34. Going down keeps the high
// bits: 0x1F becomes 1. From 24 bits the average is cut to a whole number first: (10 + 20 + 31) /
// 3 is 20, and (255 + 255 + 0) / 3 is 170, whose high nibble is 10. Values too large for their
// source depth are masked, so 0x1C8 counts as 0xC8.
INSTANTIATE_TEST_SUITE_P(
    EveryDepthPair, SetPixelValueTest,
    testing::Values(
        // From 1 bit: only the low bit counts.
        depth_case{1, 1, 1, 1}, depth_case{1, 1, 2, 0}, depth_case{1, 4, 1, 15},
        depth_case{1, 4, 0, 0}, depth_case{1, 8, 1, 255}, depth_case{1, 8, 0, 0},
        depth_case{1, 24, 1, rgb(255, 255, 255)}, depth_case{1, 24, 2, 0},
        // From 4 bits; to 8 and 24 bits scaled to the full range.
        depth_case{4, 1, 8, 1}, depth_case{4, 1, 7, 0}, depth_case{4, 4, 10, 10},
        depth_case{4, 4, 0x1A, 10}, depth_case{4, 8, 15, 255}, depth_case{4, 8, 1, 17},
        depth_case{4, 24, 15, rgb(255, 255, 255)}, depth_case{4, 24, 2, rgb(34, 34, 34)},
        // From 8 bits.
        depth_case{8, 1, 128, 1}, depth_case{8, 1, 127, 0}, depth_case{8, 4, 0xF0, 15},
        depth_case{8, 4, 0x1F, 1}, depth_case{8, 8, 200, 200}, depth_case{8, 8, 0x1C8, 0xC8},
        depth_case{8, 24, 7, rgb(7, 7, 7)},
        // From 24 bits, through the average of the three bytes.
        depth_case{24, 1, rgb(10, 20, 31), 0}, depth_case{24, 1, rgb(255, 255, 0), 1},
        depth_case{24, 4, rgb(255, 255, 0), 10}, depth_case{24, 8, rgb(10, 20, 31), 20},
        depth_case{24, 24, rgb(0x56, 0x34, 0x12), rgb(0x56, 0x34, 0x12)},
        // An unknown source depth passes the masked value through.
        depth_case{2, 8, 7, 3}, depth_case{16, 8, 0x1234, 0x34}));

// The value written is 0 and the fill is 0xA5, so a stray store would show.
TEST(SetPixelValue, UnknownDestinationDepthWritesNothing) {
  std::vector<uint8_t> buf(16, 0xA5);
  ImageFilterBase::SetPixelValue(buf.data(), 4, 1, 1, 8, 2, 0);
  ImageFilterBase::SetPixelValue(buf.data(), 4, 1, 1, 8, 16, 0);
  EXPECT_EQ(buf, std::vector<uint8_t>(16, 0xA5));
}

// Looks at the raw byte as well as the pixels, so a reader and a writer that swapped nibbles in
// the same way would still fail.
TEST(SetPixelValue, FourBitHighNibbleLeavesLowNibble) {
  uint8_t b[1] = {0x07};
  ImageFilterBase::SetPixelValue(b, 1, 0, 0, 4, 4, 10);
  EXPECT_EQ(b[0], 0xA7);
  EXPECT_EQ(ImageFilterBase::GetPixelValue(b, 1, 0, 0, 4), 10);
  EXPECT_EQ(ImageFilterBase::GetPixelValue(b, 1, 1, 0, 4), 7);
}

// A 13 x 3 bit plane (two bytes of pixels per row, stride 3) with its bits
// given row by row: '#' object (bit 0), '.' background (bit 1).
struct bit_plane {
  // Thirteen pixels need two bytes, with three bits left over, and the third byte of each row is
  // spare.
  static constexpr int32_t width = 13, height = 3, stride = 3;
  const char* rows[height] = {"#.##...#.#..#", ".............", "#############"};
  std::vector<uint8_t> data = std::vector<uint8_t>(stride * height, 0x00);
  // Data starts as all zero bits, which means object everywhere; the loop then writes each pixel,
  // with the comparison giving 1 for background.
  bit_plane() {
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x)
        FilterSpace::set_pixel_value(data.data(), stride, x, y, 1, 1, rows[y][x] == '.');
  }
};

TEST(PlaneConversion, BitPlaneToByteAndRgbPlanes) {
  bit_plane in;
  // Rows need 13 and 39 bytes, so these strides leave 3 and 2 bytes unused.
  const int32_t byte_stride = 16, rgb_stride = 41;
  plane bytes(FilterSpace::convert_bitplane_to_byteplane(in.data.data(), in.width, in.height,
                                                         in.stride, byte_stride));
  plane rgb(FilterSpace::convert_bitplane_to_rgbplane(in.data.data(), in.width, in.height,
                                                      in.stride, rgb_stride));
  // The way through the byte plane must give the same colours as the direct conversion, although
  // the byte plane has the opposite polarity.
  plane rgb2(FilterSpace::convert_byteplane_to_rgbplane(bytes.get(), in.width, in.height,
                                                        byte_stride, rgb_stride));
  for (int32_t y = 0; y < in.height; ++y)
    for (int32_t x = 0; x < in.width; ++x) {
      const bool object = in.rows[y][x] == '#';
      EXPECT_EQ(bytes[size_t(y * byte_stride + x)], object ? 1 : 0) << x << "," << y;
      for (int32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(rgb[size_t(y * rgb_stride + 3 * x + k)], object ? 0 : 255) << x << "," << y;
        EXPECT_EQ(rgb2[size_t(y * rgb_stride + 3 * x + k)], object ? 0 : 255) << x << "," << y;
      }
    }
}

TEST(PlaneConversion, BitPlaneThroughRgbPlaneRoundTrips) {
  bit_plane in;
  const int32_t rgb_stride = 40, out_stride = 4;
  plane rgb(FilterSpace::convert_bitplane_to_rgbplane(in.data.data(), in.width, in.height,
                                                      in.stride, rgb_stride));
  plane back(FilterSpace::convert_rgbplane_to_bitplane(rgb.get(), in.width, in.height,
                                                       rgb_stride, out_stride));
  // The counter is raised only where the pixels differ, and the position is kept only while it was
  // still 0, so one message reports the first mismatch instead of one for each pixel.
  int differ = 0, fx = -1, fy = -1;
  for (int32_t y = 0; y < in.height; ++y)
    for (int32_t x = 0; x < in.width; ++x)
      if (FilterSpace::get_pixel_value(back.get(), out_stride, x, y, 1) !=
          FilterSpace::get_pixel_value(in.data.data(), in.stride, x, y, 1) && differ++ == 0) {
        fx = x;
        fy = y;
      }
  EXPECT_EQ(differ, 0) << "first difference at (" << fx << ", " << fy << ")";
}

// Each pixel takes a different bit of its grey value, depending on its column, so a mid grey gives
// a pattern rather than one threshold result. Pure black and white have all bits equal, which is
// why the round trip above is exact.
TEST(PlaneConversion, RgbFirstByteGivesTheBitAtThePixelsPosition) {
  // Grey 0x0F: bits 0 to 3 set, so pixels 4 to 7 of a byte come out 1.
  std::vector<uint8_t> rgb(8 * 3, 0x0F);
  plane bits(FilterSpace::convert_rgbplane_to_bitplane(rgb.data(), 8, 1, 24, 1));
  EXPECT_EQ(bits[0], 0x0F);
}

}  // namespace
