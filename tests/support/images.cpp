/*
 * Builds, converts and compares packed 1-bit images for tests. Generators and the picture parser
 * create an owning image, whose constructor lays down padding and background, and then change
 * single pixels through set_object. Readers take a non-owning view, into which an owning image
 * converts, and test pixels through its bounds-checked object(). One comparison works by pixel and
 * ignores stride and padding; the other works on raw bytes and includes both. A view holds a bare
 * pointer, so the image behind it must outlive it.
 */
#include "support/images.h"

#include <algorithm>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testsupport {

bool bitview::object(int32_t x, int32_t y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return false;
  const uint8_t byte = data[static_cast<ptrdiff_t>(y) * stride + x / 8];
  // For x = 10 the byte is 1 and the shift is 7 - 2 = 5. A clear bit is an object, hence the test
  // against 0.
  return ((byte >> (7 - x % 8)) & 1u) == 0;
}

// Rounds up to whole bytes: 8 pixels take 1 byte, 9 take 2 and 0 take none.
int32_t packed_stride(int32_t width) { return (width + 7) / 8; }

bitimage::bitimage(int32_t w, int32_t h, int32_t s, uint8_t padding)
    : width(w), height(h), stride(s == 0 ? packed_stride(w) : s) {
  // Checked before the allocation, because a negative factor cast to size_t would become huge.
  if (w < 0 || h < 0 || stride < packed_stride(w)) throw std::invalid_argument("bitimage size");
  bytes.assign(static_cast<size_t>(stride) * static_cast<size_t>(h), padding);
  // The fill above also wrote `padding` into the pixel bits, so each pixel is now set to
  // background. With padding 0x00 and width 10, the second byte of a row ends as 0xC0.
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) set_object(x, y, false);
}

// Unlike object(), this does no bounds check: x and y must lie inside the image. One bit changes,
// and its neighbours and the padding keep their values.
void bitimage::set_object(int32_t x, int32_t y, bool is_object) {
  uint8_t& byte = bytes[static_cast<size_t>(y) * static_cast<size_t>(stride) + x / 8];
  const uint8_t bit = static_cast<uint8_t>(0x80u >> (x % 8));
  byte = static_cast<uint8_t>(is_object ? byte & ~bit : byte | bit);
}

bitimage from_picture(const std::vector<std::string>& rows, int32_t stride, uint8_t padding) {
  // The first row sets the width; no rows give a 0 x 0 image.
  const int32_t w = rows.empty() ? 0 : static_cast<int32_t>(rows[0].size());
  bitimage image(w, static_cast<int32_t>(rows.size()), stride, padding);
  for (int32_t y = 0; y < image.height; ++y) {
    // Tested before the row is read, so that rows[y][x] below stays in range.
    if (static_cast<int32_t>(rows[y].size()) != w) throw std::invalid_argument("ragged picture");
    for (int32_t x = 0; x < w; ++x) image.set_object(x, y, rows[y][x] == '#');
  }
  return image;
}

bitimage from_picture(std::initializer_list<std::string_view> rows, int32_t stride,
                      uint8_t padding) {
  // Naming the vector type selects the other overload, so this does not call itself.
  return from_picture(std::vector<std::string>(rows.begin(), rows.end()), stride, padding);
}

std::vector<std::string> to_picture(bitview image) {
  std::vector<std::string> rows;
  for (int32_t y = 0; y < image.height; ++y) {
    std::string row;
    for (int32_t x = 0; x < image.width; ++x) row += image.object(x, y) ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

std::string picture_text(bitview image) {
  std::string s;
  for (const std::string& row : to_picture(image)) s += row + '\n';
  return s;
}

bitimage filled(int32_t width, int32_t height, bool object, int32_t stride, uint8_t padding) {
  bitimage image(width, height, stride, padding);
  if (object)
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) image.set_object(x, y);
  return image;
}

bitimage random_image(int32_t width, int32_t height, uint32_t seed, double object_share,
                      int32_t stride) {
  // One draw per pixel in row order: the same seed, size and share repeat the image, and the
  // stride has no influence on the pixels. The standard fixes the engine's output but not the
  // distribution's, so another library may give another image.
  std::mt19937 rng(seed);
  std::bernoulli_distribution is_object(object_share);
  bitimage image(width, height, stride);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) image.set_object(x, y, is_object(rng));
  return image;
}

bitimage thick_shapes(int32_t width, int32_t height, uint32_t seed, int32_t shapes,
                      int32_t stride) {
  std::mt19937 rng(seed);
  bitimage image(width, height, stride);
  // The size draw below needs an upper bound no lower than its lower bound of 2. A 100 x 40 image
  // gives 10, a 5 x 5 image gives 2.
  const int32_t largest = std::max(2, std::min(width, height) / 4);
  for (int32_t n = 0; n < shapes; ++n) {
    // The draws must stay in this order, centre x, centre y, size, or a seed would give a
    // different picture.
    const int32_t cx = std::uniform_int_distribution<int32_t>(0, std::max(0, width - 1))(rng);
    const int32_t cy = std::uniform_int_distribution<int32_t>(0, std::max(0, height - 1))(rng);
    const int32_t size = std::uniform_int_distribution<int32_t>(2, largest)(rng);
    const bool disc = n % 2 == 0;
    // Clipped to the image because set_object does not check; the + 1 includes the far edge, so
    // size 2 spans 5 pixels.
    for (int32_t y = std::max(0, cy - size); y < std::min(height, cy + size + 1); ++y)
      for (int32_t x = std::max(0, cx - size); x < std::min(width, cx + size + 1); ++x) {
        const int64_t dx = x - cx, dy = y - cy;
        if (!disc || dx * dx + dy * dy <= int64_t(size) * size) image.set_object(x, y);
      }
  }
  return image;
}

int64_t object_count(bitview image) {
  int64_t n = 0;
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 0; x < image.width; ++x) n += image.object(x, y) ? 1 : 0;
  return n;
}

std::vector<std::pair<int32_t, int32_t>> object_pixels(bitview image) {
  std::vector<std::pair<int32_t, int32_t>> pixels;
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 0; x < image.width; ++x)
      if (image.object(x, y)) pixels.emplace_back(x, y);
  return pixels;
}

pixel_diff compare(bitview a, bitview b) {
  pixel_diff d;
  if (a.width != b.width || a.height != b.height) {
    d.count = -1;
    return d;
  }
  for (int32_t y = 0; y < a.height; ++y)
    for (int32_t x = 0; x < a.width; ++x)
      if (a.object(x, y) != b.object(x, y)) {
        // The old count is 0 at the first difference alone, so later ones do not overwrite the
        // position.
        if (d.count++ == 0) {
          d.first_x = x;
          d.first_y = y;
        }
      }
  return d;
}

::testing::AssertionResult same_pixels(bitview actual, bitview expected) {
  const pixel_diff d = compare(actual, expected);
  if (d.count == 0) return ::testing::AssertionSuccess();
  std::ostringstream s;
  if (d.count < 0) {
    s << "sizes differ: " << actual.width << " x " << actual.height << " against "
      << expected.width << " x " << expected.height;
    return ::testing::AssertionFailure() << s.str();
  }
  s << d.count << " pixel(s) differ, first at (" << d.first_x << ", " << d.first_y << ")";
  // The limit is on the area, so a 10 x 160 image is still printed.
  if (int64_t(actual.width) * actual.height <= 40 * 40)
    s << "\nactual:\n" << picture_text(actual) << "expected:\n" << picture_text(expected);
  return ::testing::AssertionFailure() << s.str();
}

::testing::AssertionResult same_bytes(bitview actual, bitview expected) {
  // Equal height and stride give both buffers the same index range; the widths are not compared.
  if (actual.height != expected.height || actual.stride != expected.stride)
    return ::testing::AssertionFailure() << "layouts differ";
  int64_t count = 0, first = -1;
  const int64_t n = int64_t(actual.stride) * actual.height;
  for (int64_t i = 0; i < n; ++i)
    if (actual.data[i] != expected.data[i] && count++ == 0) first = i;
  if (count == 0) return ::testing::AssertionSuccess();
  // The offset splits into row and byte: 13 at stride 5 is row 2, byte 3.
  return ::testing::AssertionFailure()
         << count << " byte(s) differ, first at row " << first / actual.stride << " byte "
         << first % actual.stride;
}

}  // namespace testsupport
