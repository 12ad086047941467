// Small 1-bit images for tests: string pictures <-> packed buffers, pixel
// comparison that says where images differ, and generators.
//
// Layout (the plug-in's): one bit per pixel, leftmost pixel in the most
// significant bit, row y at data + y * stride; bit 0 = object, 1 = background.
// In pictures '#' is an object pixel and '.' background (any other
// character is background too).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// A non-owning look at a packed 1-bit image.
struct bitview {
  const uint8_t* data = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;

  bool object(int32_t x, int32_t y) const;  // false outside the image
};

// An owning packed 1-bit image.
struct bitimage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  std::vector<uint8_t> bytes;  // stride * height

  // All pixels background; bits and bytes beyond the width hold `padding`'s bits.
  bitimage(int32_t width, int32_t height, int32_t stride = 0, uint8_t padding = 0xFF);

  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
  operator bitview() const { return {bytes.data(), width, height, stride}; }
  bool object(int32_t x, int32_t y) const { return bitview(*this).object(x, y); }
  void set_object(int32_t x, int32_t y, bool is_object = true);
};

// The smallest stride for a width: (width + 7) / 8.
int32_t packed_stride(int32_t width);

// From rows of equal length. stride 0 means packed_stride(width); the bits
// and bytes beyond the width take the bits of `padding`.
bitimage from_picture(const std::vector<std::string>& rows, int32_t stride = 0,
                      uint8_t padding = 0xFF);
bitimage from_picture(std::initializer_list<std::string_view> rows, int32_t stride = 0,
                      uint8_t padding = 0xFF);
// Rows of '#' and '.'.
std::vector<std::string> to_picture(bitview image);
// The picture as one text, rows separated by '\n' (for failure messages).
std::string picture_text(bitview image);

// Every pixel object (or every pixel background).
bitimage filled(int32_t width, int32_t height, bool object = true, int32_t stride = 0,
                uint8_t padding = 0xFF);
// Each pixel object with probability `object_share`, from `seed`.
bitimage random_image(int32_t width, int32_t height, uint32_t seed, double object_share = 0.5,
                      int32_t stride = 0);
// Thick shapes (filled discs and rectangles, some overlapping) on background,
// from `seed`: work that thinning needs many iterations for.
bitimage thick_shapes(int32_t width, int32_t height, uint32_t seed, int32_t shapes = 12,
                      int32_t stride = 0);

int64_t object_count(bitview image);
// The object pixels as (x, y), row by row.
std::vector<std::pair<int32_t, int32_t>> object_pixels(bitview image);

struct pixel_diff {
  int64_t count = 0;  // pixels that differ (sizes must match, else -1)
  int32_t first_x = -1;
  int32_t first_y = -1;  // first difference in row order
};
pixel_diff compare(bitview a, bitview b);

// For EXPECT_TRUE: equal pixels, or a message with the count of differing
// pixels, the first (x, y) and, for small images, both pictures.
::testing::AssertionResult same_pixels(bitview actual, bitview expected);
// Every byte in rows 0..height-1 equal, padding included (count and first offset).
::testing::AssertionResult same_bytes(bitview actual, bitview expected);

}  // namespace testsupport
