// Each kernel's check whether an iteration would change anything, against
// the reference kernel's sub-passes: over whole images, band by band, with
// a tile map from a real run, and on records it must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/kernel.h"
#include "engine/kernels.h"
#include "engine/tile_map.h"
#include "support/images.h"
#include "support/kernel_params.h"
#include "support/records.h"

namespace FilterSpace {
namespace {

using testsupport::bitimage;
using testsupport::record_of;

filtersettings record(const bitimage& img) {
  return record_of(img.width, img.height).in(const_cast<uint8_t*>(img.data()), img.stride);
}

// One reference sub-pass over the whole image: the output and its deletions.
std::pair<bitimage, int32_t> reference_sub_pass(const bitimage& in, int32_t pass) {
  bitimage out = in;
  int32_t counters[1] = {0};
  filtersettings f = record_of(in.width, in.height)
                         .in(const_cast<uint8_t*>(in.data()), in.stride)
                         .out(out.data(), out.stride)
                         .counters(counters)
                         .sub_pass(pass);
  EXPECT_TRUE(FilterCore(&f, 0, 0, 0, 0, nullptr));
  return {out, counters[0]};
}

// Whether one reference iteration (the eight sub-passes one after the
// other) changes the image.
bool iteration_changes(const bitimage& img) {
  bitimage current = img;
  int64_t deleted = 0;
  for (int32_t pass = 0; pass < 8; ++pass) {
    auto [next, n] = reference_sub_pass(current, pass);
    deleted += n;
    current = std::move(next);
  }
  return deleted > 0;
}

// Per row: whether some sub-pass, applied to the image itself, deletes a
// pixel in it.
std::vector<bool> deletable_rows(const bitimage& img) {
  std::vector<bool> rows(static_cast<size_t>(img.height), false);
  for (int32_t pass = 0; pass < 8; ++pass) {
    const bitimage out = reference_sub_pass(img, pass).first;
    for (int32_t y = 0; y < img.height; ++y)
      for (int32_t x = 0; x < img.width; ++x)
        if (img.object(x, y) && !out.object(x, y)) rows[static_cast<size_t>(y)] = true;
  }
  return rows;
}

bool any_in(const std::vector<bool>& rows, int32_t y, int32_t n) {
  const auto end = static_cast<size_t>(std::min<int64_t>(int64_t{y} + n, int64_t(rows.size())));
  return std::find(rows.begin() + y, rows.begin() + static_cast<ptrdiff_t>(end), true) !=
         rows.begin() + static_cast<ptrdiff_t>(end);
}

// Thinned by the reference to the end: nothing left to delete.
bitimage skeleton(bitimage img) {
  for (;;) {
    int64_t deleted = 0;
    for (int32_t pass = 0; pass < 8; ++pass) {
      auto [next, n] = reference_sub_pass(img, pass);
      deleted += n;
      img = std::move(next);
    }
    if (deleted == 0) return img;
  }
}

// The same pixels at a wider stride, every bit past the pixels (padding
// bits of the last byte, spare bytes) an object bit: a check that reads
// them as pixels finds things to delete.
bitimage dark_padding(const bitimage& img, int32_t extra_bytes) {
  bitimage out(img.width, img.height, testsupport::packed_stride(img.width) + extra_bytes, 0x00);
  for (int32_t y = 0; y < img.height; ++y)
    for (int32_t x = 0; x < img.width; ++x) out.set_object(x, y, img.object(x, y));
  return out;
}

// An object pixel at (x, y) with object pixels beside it and below or above
// it (towards the inside of the image), background all round: it matches
// one corner element, and its two neighbours match none.
void put_deletable(bitimage& img, int32_t x, int32_t y) {
  const int32_t dx = x + 1 < img.width ? 1 : -1, dy = y + 1 < img.height ? 1 : -1;
  img.set_object(x, y);
  img.set_object(x + dx, y);
  img.set_object(x, y + dy);
}

class ChangeCheckTest : public ::testing::TestWithParam<Kernel> {
 protected:
  bool check(const filtersettings& f, int32_t y, int32_t rows) const {
    return GetParam().changes()(&f, y, rows);
  }
  bool check(const bitimage& img, int32_t y, int32_t rows) const {
    return check(record(img), y, rows);
  }
  bool whole(const bitimage& img) const { return check(img, 0, img.height); }
};

struct Picture {
  std::string what;
  bitimage image;
};

// Random noise of several densities at widths on both sides of the word
// and register grids, thick shapes, skeletons, thin lines and images of
// one row, one column or one pixel.
std::vector<Picture> pictures() {
  std::vector<Picture> p;
  const int32_t widths[] = {1,   7,   8,   9,   63,  64,   65,   127,  128,  129,  255,
                            256, 257, 511, 512, 513, 1023, 1024, 1025, 1087, 1089, 2049};
  uint32_t seed = 1;
  for (const int32_t w : widths)
    for (const double share : {0.05, 0.5, 0.95}) {
      const int32_t h = 1 + static_cast<int32_t>(seed * 7 % 23);
      p.push_back({"noise " + std::to_string(w) + " x " + std::to_string(h) + " at " +
                       std::to_string(share),
                   testsupport::random_image(w, h, seed++, share)});
    }
  for (const auto& [w, h] : {std::pair{1100, 70}, {333, 97}, {64, 64}, {65, 40}})
    p.push_back({"shapes " + std::to_string(w) + " x " + std::to_string(h),
                 testsupport::thick_shapes(w, h, static_cast<uint32_t>(w), 9)});
  for (const auto& [w, h] : {std::pair{1100, 70}, {333, 97}, {129, 31}}) {
    const bitimage thin = skeleton(testsupport::thick_shapes(w, h, static_cast<uint32_t>(h), 9));
    p.push_back({"skeleton " + std::to_string(w) + " x " + std::to_string(h), thin});
    p.push_back({"skeleton with dark padding " + std::to_string(w), dark_padding(thin, 3)});
  }
  bitimage lines(1500, 40);
  for (int32_t y = 0; y < lines.height; y += 3)
    for (int32_t x = 0; x < lines.width; ++x) lines.set_object(x, y);
  p.push_back({"lines one pixel wide", lines});
  p.push_back({"lines with dark padding", dark_padding(lines, 1)});
  for (const auto& [w, h] : {std::pair{1, 1}, {1, 77}, {77, 1}, {1300, 1}, {2, 2}, {1030, 2}}) {
    p.push_back({"all object " + std::to_string(w) + " x " + std::to_string(h),
                 testsupport::filled(w, h, true, 0, 0x00)});
    p.push_back({"empty " + std::to_string(w) + " x " + std::to_string(h),
                 testsupport::filled(w, h, false, 0, 0x00)});
  }
  return p;
}

TEST_P(ChangeCheckTest, SaysWhetherOneIterationChangesTheImage) {
  static const std::vector<Picture> table = pictures();
  for (const Picture& p : table) {
    const bool want = iteration_changes(p.image);
    EXPECT_EQ(whole(p.image), want) << p.what;
    // One sub-pass's worth of deletions on the image itself, whatever the
    // order: the same answer.
    EXPECT_EQ(any_in(deletable_rows(p.image), 0, p.image.height), want) << p.what;
    EXPECT_EQ(check(p.image, 0, INT32_MAX), want) << p.what << ", rows past the end";
  }
}

TEST_P(ChangeCheckTest, AnswersForTheRowsItIsGiven) {
  // A skeleton with a few deletable pixels added away from it, at the left
  // and right edges and at word boundaries, on rows around the band grid.
  bitimage sparse(2117, 150);
  const std::pair<int32_t, int32_t> spots[] = {{0, 0},     {511, 15},  {512, 16},   {2116, 47},
                                               {63, 63},   {64, 64},   {700, 100},  {2116, 149},
                                               {1500, 80}, {2047, 33}, {2048, 120}, {1024, 5}};
  for (const auto& [x, y] : spots) put_deletable(sparse, x, y);
  const struct {
    const char* what;
    bitimage image;
  } images[] = {
      {"deletable spots", sparse},
      {"the same with dark padding", dark_padding(sparse, 2)},
      {"thick shapes", testsupport::thick_shapes(300, 130, 5, 4)},
      {"sparse noise", testsupport::random_image(700, 90, 3, 0.03)},
  };
  for (const auto& [what, img] : images) {
    const std::vector<bool> rows = deletable_rows(img);
    for (int32_t y = 0; y < img.height; ++y)
      for (const int32_t n : {1, 2, 3, 15, 16, 17, 64, 65, 100, 1000})
        ASSERT_EQ(check(img, y, n), any_in(rows, y, n))
            << what << ": rows " << y << " .. " << y + n - 1;
  }
}

TEST_P(ChangeCheckTest, FindsOneDeletablePixelWhereverItIs) {
  const std::pair<int32_t, int32_t> sizes[] = {
      {2, 2},   {9, 3},   {63, 4},  {64, 3},   {65, 5},    {127, 3},  {200, 2}, {255, 4},
      {257, 3}, {511, 2}, {513, 3}, {1023, 3}, {1025, 19}, {1089, 2}, {2047, 3}};
  for (const auto& [w, h] : sizes) {
    // Corners, edges, the last column and row, both sides of the word and
    // register boundaries, the last partial word.
    std::vector<std::pair<int32_t, int32_t>> at = {
        {0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}, {w / 2, 0}, {w - 1, h / 2}, {w / 2, h - 1}};
    for (const int32_t x : {63, 64, 255, 256, 511, 512, (w - 1) / 64 * 64, w - 2})
      if (x >= 0 && x < w) at.push_back({x, h / 2});
    for (const auto& [x, y] : at) {
      for (const int32_t extra : {0, 5}) {
        const bitimage empty = testsupport::filled(w, h, false, 0, 0x00);
        bitimage img = dark_padding(empty, extra);
        put_deletable(img, x, y);
        SCOPED_TRACE(::testing::Message() << w << " x " << h << ", pixel at (" << x << ", " << y
                                          << "), stride " << img.stride);
        // The fixture is what it claims: only row y has a pixel to delete.
        const std::vector<bool> rows = deletable_rows(img);
        ASSERT_TRUE(rows[static_cast<size_t>(y)]);
        ASSERT_FALSE(any_in(rows, 0, y));
        ASSERT_FALSE(any_in(rows, y + 1, h));
        EXPECT_FALSE(whole(dark_padding(empty, extra)));
        EXPECT_TRUE(whole(img));
        EXPECT_TRUE(check(img, y, 1));
        if (y > 0) {
          EXPECT_FALSE(check(img, 0, y));
        }
        if (y + 1 < h) {
          EXPECT_FALSE(check(img, y + 1, h));
        }
      }
    }
  }
}

TEST_P(ChangeCheckTest, RefusesWhatIsNotAnImageAndWritesNothing) {
  bitimage img = testsupport::filled(100, 20, true, 16);
  const std::vector<uint8_t> before = img.bytes;
  int32_t counters[1] = {7}, processed = 5, abort = 0;
  const filtersettings good = record_of(img.width, img.height)
                                  .in(img.data(), img.stride)
                                  .out(img.data(), img.stride)
                                  .counters(counters)
                                  .cells(&processed, &abort);
  ASSERT_TRUE(check(good, 0, 20));
  EXPECT_TRUE(check(good, 19, 1));
  EXPECT_TRUE(check(good, 3, INT32_MAX));
  const auto changed = [&good](auto change) {
    filtersettings f = good;
    change(f);
    return f;
  };
  EXPECT_FALSE(GetParam().changes()(nullptr, 0, 20));
  EXPECT_FALSE(check(changed([](filtersettings& f) { f.InData = nullptr; }), 0, 20));
  EXPECT_FALSE(check(changed([](filtersettings& f) { f.Width = 0; }), 0, 20));
  EXPECT_FALSE(check(changed([](filtersettings& f) { f.Height = -1; }), 0, 20));
  EXPECT_FALSE(check(changed([](filtersettings& f) { f.InStride = 12; }), 0, 20));
  EXPECT_FALSE(check(good, 0, 0));
  EXPECT_FALSE(check(good, 0, -5));
  EXPECT_FALSE(check(good, -1, 5));
  EXPECT_FALSE(check(good, 20, 5));
  EXPECT_FALSE(check(good, INT32_MIN, INT32_MAX));
  filtersettings f = good;
  f.PendingPixels = 3;
  const filtersettings copy = f;
  EXPECT_TRUE(check(f, 0, 20));
  EXPECT_EQ(img.bytes, before);
  EXPECT_EQ(counters[0], 7);
  EXPECT_EQ(processed, 5);
  EXPECT_EQ(f.PendingPixels, copy.PendingPixels);
  EXPECT_EQ(f.SubPass, copy.SubPass);
}

// ---- With the run's tile map -----------------------------------------------

// Thins an image sub-pass by sub-pass the way the driver does, with a map
// (the portable kernel keeps it), and at every iteration boundary compares
// the check with the map against the check without it and the reference.
TEST_P(ChangeCheckTest, WithTheRunsTileMapAgreesWithoutIt) {
  const bitimage source = testsupport::thick_shapes(1300, 170, 2, 7, 167);
  const int32_t stride = source.stride;
  const size_t bytes = source.bytes.size();
  std::vector<uint8_t> a = source.bytes, b(bytes, 0x33);
  TileMap tiles(source.width, source.height, a.data(), b.data(), bytes);
  const KernelFunction keeper = find_kernel("portable64")->function();
  uint8_t *in = a.data(), *out = b.data();
  int64_t inactive = 0;
  int32_t changing = 0;
  for (int32_t step = 0;; ++step) {
    if (step % 8 == 0 && step > 0) {
      bitimage current(source.width, source.height, stride);
      std::copy(in, in + bytes, current.bytes.begin());
      filtersettings f = record_of(source.width, source.height).in(in, stride).tiles(&tiles);
      f.Step = step;
      for (int32_t ty = 0; ty < tiles.tile_rows(); ++ty)
        for (int32_t tx = 0; tx < tiles.columns(); ++tx) inactive += !tiles.active(tx, ty, step);
      const bool want = iteration_changes(current);
      ASSERT_EQ(check(f, 0, source.height), want) << "step " << step;
      const std::vector<bool> rows = deletable_rows(current);
      for (int32_t y = 0; y < source.height; y += TileMap::kTileRows)
        for (const int32_t n : {TileMap::kTileRows, 3})
          ASSERT_EQ(check(f, y, n), any_in(rows, y, n)) << "step " << step << ", rows from " << y;
      if (!want) break;
      ++changing;
      ASSERT_LT(step, 8 * 200) << "the thinning does not end";
    }
    int32_t counters[1] = {0};
    filtersettings f = record_of(source.width, source.height)
                           .in(in, stride)
                           .out(out, stride)
                           .counters(counters)
                           .sub_pass(step % 8)
                           .tiles(&tiles);
    f.Step = step;
    tiles.begin_step(step);
    ASSERT_TRUE(keeper(&f, 0, 0, 0, 0, nullptr));
    std::swap(in, out);
  }
  EXPECT_GT(changing, 3);
  EXPECT_GT(inactive, 0) << "the map never left a tile out";
}

// A map in which nothing has changed for long, then only the tiles the
// test marks: the check must find a deletable pixel in any marked tile,
// whatever run of words the marked tiles make, and must not trust a map
// that was switched off.
TEST_P(ChangeCheckTest, LooksAtEveryActiveTileAndIgnoresAMapSwitchedOff) {
  for (const int32_t width : {130, 255, 256, 257, 511, 513, 1025, 1600, 2100}) {
    const int32_t height = 40, step = 100;
    const int32_t words = (width + 63) / 64;
    for (int32_t k = 0; k < words; ++k)
      for (const int32_t run : {1, 3}) {
        bitimage img = dark_padding(testsupport::filled(width, height, false), 1);
        const int32_t x = std::min(width - 1, 64 * k + (k % 2 == 0 ? 0 : 63));
        put_deletable(img, x, 20);
        std::vector<uint8_t> other(img.bytes.size());
        TileMap tiles(width, height, img.data(), other.data(), img.bytes.size());
        for (int32_t s = 0; s < step; ++s) {
          tiles.begin_step(s);
          for (int32_t ty = 0; ty < tiles.tile_rows(); ++ty) tiles.clear_next(ty, s);
        }
        // Tiles k - run + 1 .. k of tile row 1 (rows 16 .. 31).
        for (int32_t t = std::max(0, k - run + 1); t <= k; ++t)
          tiles.mark_changed(1, t / 64, uint64_t{1} << (t % 64), step - 1 - t % 8);
        filtersettings f = record(img);
        f.Tiles = &tiles;
        f.Step = step;
        EXPECT_TRUE(check(f, 0, height)) << width << " wide, tile " << k << ", run " << run;
        EXPECT_TRUE(check(f, 16, 16)) << width << " wide, tile " << k << ", run " << run;
        tiles.disable();
        put_deletable(img, (x + width / 2) % (width - 1), 5);
        EXPECT_TRUE(check(f, 0, 10)) << width << " wide, map switched off";
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ChangeCheckTest, ::testing::ValuesIn(testsupport::runnable_kernels()),
                         testsupport::kernel_name);

}  // namespace
}  // namespace FilterSpace
