#include "pixel_rows.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image_io.h"  // pix_ptr

namespace {

using thin::popcount_kind;

// Widths around every boundary the conversions and the count have: bytes,
// Leptonica's 32-bit words, 64-bit lanes.
const int32_t kWidths[] = {1, 2, 7, 8, 9, 31, 32, 33, 63, 64, 65, 95, 127, 128, 129, 200, 1001};

// Object pixels, one pixel at a time: bit 0 of the plug-in's rows.
int64_t plain_count(const std::vector<uint8_t>& bits, int32_t width, int32_t height,
                    int32_t stride) {
  int64_t n = 0;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      n += (bits[size_t(y) * size_t(stride) + size_t(x / 8)] >> (7 - x % 8) & 1) == 0;
  return n;
}

std::vector<popcount_kind> kinds() {
  std::vector<popcount_kind> k = {popcount_kind::portable};
  if (thin::hardware_popcount_supported()) k.push_back(popcount_kind::hardware);
  return k;
}

// Random rows whose padding (bits past the width, bytes past the row)
// holds object bits too: none of them may be counted.
TEST(PixelRowsTest, CountsOnlyThePixelsOfEachRow) {
  std::mt19937 rng(7);
  for (const int32_t width : kWidths)
    for (const int32_t extra : {0, 1, 3, 8}) {
      const int32_t height = 5, stride = (width + 7) / 8 + extra;
      std::vector<uint8_t> bits(size_t(stride) * height);
      for (uint8_t& b : bits) b = static_cast<uint8_t>(rng() & rng());  // mostly object
      const int64_t want = plain_count(bits, width, height, stride);
      for (const popcount_kind kind : kinds())
        EXPECT_EQ(thin::count_object_pixels_with(kind, bits.data(), width, height, stride), want)
            << width << " wide, stride " << stride
            << (kind == popcount_kind::hardware ? ", POPCNT" : ", portable");
      EXPECT_EQ(thin::count_object_pixels({width, height, stride, bits.data()}), want);
    }
}

TEST(PixelRowsTest, TheProcessorsPopcountIsChosenWhereItHasOne) {
  EXPECT_EQ(thin::chosen_popcount() == popcount_kind::hardware,
            thin::hardware_popcount_supported());
}

// A Leptonica image of random pixels, with its padding bits set where
// Leptonica would leave them 0, so that a conversion that reads them shows.
thin::pix_ptr random_pix(std::mt19937& rng, int32_t width, int32_t height) {
  thin::pix_ptr pix(pixCreate(width, height, 1));
  l_uint32* data = pixGetData(pix.get());
  const l_int32 wpl = pixGetWpl(pix.get());
  for (l_int32 i = 0; i < wpl * height; ++i) data[i] = static_cast<l_uint32>(rng());
  return pix;
}

TEST(PixelRowsTest, WordsToRowsAndBackKeepEveryPixel) {
  std::mt19937 rng(11);
  for (const int32_t width : kWidths)
    for (const bool invert : {false, true}) {
      SCOPED_TRACE(std::to_string(width) + (invert ? " wide, inverted" : " wide"));
      const int32_t height = 3;
      const thin::pix_ptr original = random_pix(rng, width, height);
      const thin::pix_ptr pix(pixCopy(nullptr, original.get()));
      const thin::plugin_rows rows = thin::words_to_rows(pix.get(), invert);
      ASSERT_EQ(rows.width, width);
      ASSERT_EQ(rows.height, height);
      ASSERT_GE(rows.stride, (width + 7) / 8);
      // Black (1 in Leptonica) is the object (0) unless inverted; the bits
      // past the width in the row's last byte are background.
      for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = rows.data + size_t(y) * size_t(rows.stride);
        for (int32_t x = 0; x < (width + 7) / 8 * 8; ++x) {
          const int bit = row[x / 8] >> (7 - x % 8) & 1;
          l_uint32 black = 0;
          if (x < width) pixGetPixel(original.get(), x, y, &black);
          const int want = x >= width ? 1 : invert ? int(black) : int(!black);
          ASSERT_EQ(bit, want) << "(" << x << ", " << y << ")";
        }
      }
      // Back, as from a plug-in that left object bits past the width and in
      // the rows' spare bytes: none may come back.
      const int32_t row_bytes = (width + 7) / 8;
      for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = rows.data + size_t(y) * size_t(rows.stride);
        if (width % 8) row[row_bytes - 1] &= static_cast<uint8_t>(~(0xFF >> (width % 8)));
        std::memset(row + row_bytes, 0x00, size_t(rows.stride - row_bytes));
      }
      thin::rows_to_words(pix.get(), invert);
      pixSetPadBits(original.get(), 0);
      l_int32 same = 0;
      ASSERT_EQ(pixEqual(pix.get(), original.get(), &same), 0);
      EXPECT_TRUE(same);
      // Leptonica's padding bits are 0, as its own operations expect.
      const l_int32 wpl = pixGetWpl(pix.get());
      const l_uint32 past = width % 32 ? ~0u >> (width % 32) : 0u;
      for (int32_t y = 0; y < height; ++y)
        EXPECT_EQ(pixGetData(pix.get())[size_t(y) * wpl + wpl - 1] & past, 0u) << "row " << y;
    }
}

}  // namespace
