// The word-parallel kernels against the reference kernel: every output
// byte, every deletion count and every progress report must agree, on
// random images of awkward sizes, strides and rectangles.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel.h"
#include "engine/kernels.h"
#include "engine/run_switches.h"
#include "engine/tile_map.h"
#include "support/host_tree.h"
#include "support/images.h"
#include "support/kernel_params.h"
#include "support/records.h"
#include "util/processors.h"
#include "util/semaphore.h"

namespace FilterSpace {

using testsupport::record_of;
namespace {

struct Image {
  int32_t width, height, stride;
  std::vector<uint8_t> bytes;
};

// Blobs of object pixels on background, with some noise: plenty of
// pixels for every element to match, unlike plain white noise.
Image random_image(std::mt19937& rng, int32_t width, int32_t height, int32_t stride) {
  Image img{width, height, stride, std::vector<uint8_t>(static_cast<size_t>(stride) * height)};
  for (auto& b : img.bytes) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> object(static_cast<size_t>(width) * height, 0);
  std::uniform_int_distribution<int32_t> px(0, width - 1), py(0, height - 1), pr(0, 12);
  const int32_t blobs = 1 + width * height / 150;
  for (int32_t i = 0; i < blobs; ++i) {
    const int32_t cx = px(rng), cy = py(rng), r = pr(rng);
    for (int32_t y = std::max(0, cy - r); y <= std::min(height - 1, cy + r); ++y)
      for (int32_t x = std::max(0, cx - r); x <= std::min(width - 1, cx + r); ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) object[y * width + x] = 1;
  }
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      bool obj = object[y * width + x] != 0;
      if (rng() % 29 == 0) obj = !obj;
      uint8_t& byte = img.bytes[static_cast<size_t>(y) * stride + x / 8];
      const uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
      byte = obj ? (byte & ~bit) : (byte | bit);
    }
  return img;
}

// Where two output buffers of one geometry differ, as "N pixels differ,
// first at (x, y)" over all bits of the rows' used bytes.
std::string difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                       int32_t stride, int32_t row_bytes) {
  int64_t count = 0;
  int32_t fx = -1, fy = -1;
  for (size_t y = 0; y * stride < a.size(); ++y)
    for (int32_t i = 0; i < row_bytes; ++i) {
      const uint8_t d = a[y * stride + i] ^ b[y * stride + i];
      for (int32_t bit = 0; bit < 8; ++bit)
        if (d & (0x80 >> bit)) {
          if (count++ == 0) fx = i * 8 + bit, fy = static_cast<int32_t>(y);
        }
    }
  if (count == 0 && a != b) return "padding bytes differ";
  if (count == 0) return "";
  return std::to_string(count) + " pixels differ, first at (" + std::to_string(fx) + ", " +
         std::to_string(fy) + ")";
}

struct Outcome {
  bool result;
  std::vector<uint8_t> out;
  int32_t counters[2];
  int32_t pending;
  int32_t processed;
};

struct Call {
  int32_t sx, sy, sw, sh;
  bool with_semaphore;
  int32_t abort_after_rows;  // -1: never; 0: raised before the call
};

// Runs one kernel call on `img` in sub-pass `pass`; the output buffer is
// pre-filled with a pattern so that every byte the kernel writes shows.
Outcome run(const Kernel& kernel, const Image& img, int32_t pass, int32_t out_stride,
            const Call& call) {
  Outcome o{};
  o.out.assign(static_cast<size_t>(out_stride) * img.height, 0x5A);
  std::vector<uint8_t> in = img.bytes;
  int32_t counters[2] = {7, 11};
  int32_t processed = 0, kill = call.abort_after_rows == 0 ? 1 : 0;
  filtersettings f = record_of(img.width, img.height)
                         .in(in.data(), img.stride)
                         .out(o.out.data(), out_stride)
                         .cells(&processed, &kill)
                         .counters(counters, 1)
                         .sub_pass(pass);
  f.PendingPixels = 3;
  Semaphore updater(1, 1);
  std::atomic<bool> done{false};
  std::thread raiser;
  if (call.abort_after_rows > 0) {
    // Raise the abort once the kernel has reported enough rows.
    raiser = std::thread([&] {
      while (!done.load() && std::atomic_ref<int32_t>(processed).load() < call.abort_after_rows)
        std::this_thread::yield();
      std::atomic_ref<int32_t>(kill).store(1);
    });
  }
  o.result = kernel.function()(&f, call.sx, call.sy, call.sw, call.sh,
                               call.with_semaphore ? &updater : nullptr);
  done.store(true);
  if (raiser.joinable()) raiser.join();
  o.counters[0] = counters[0];
  o.counters[1] = counters[1];
  o.pending = f.PendingPixels;
  o.processed = processed;
  return o;
}

class FastKernelTest : public ::testing::TestWithParam<Kernel> {
 protected:
  const Kernel& kernel() const { return *find_kernel(GetParam().name()); }
  const Kernel& reference() const { return all_kernels()[0]; }

  void expect_same(const Image& img, int32_t pass, int32_t out_stride, const Call& call) {
    const Outcome want = run(reference(), img, pass, out_stride, call);
    const Outcome got = run(kernel(), img, pass, out_stride, call);
    SCOPED_TRACE(::testing::Message() << img.width << " x " << img.height << " stride "
                                      << img.stride << "/" << out_stride << " pass " << pass
                                      << " rect " << call.sx << "," << call.sy << ","
                                      << call.sw << "," << call.sh);
    EXPECT_EQ(got.result, want.result);
    EXPECT_EQ(difference(got.out, want.out, out_stride, out_stride), "");
    EXPECT_EQ(got.counters[0], want.counters[0]);
    EXPECT_EQ(got.counters[1], want.counters[1]);
    if (call.abort_after_rows <= 0) {  // with a racing abort only the end state is fixed
      EXPECT_EQ(got.pending, want.pending);
      EXPECT_EQ(got.processed, want.processed);
    }
  }
};

TEST_P(FastKernelTest, AgreesWithReferenceOnWholeImages) {
  std::mt19937 rng(1234);
  // Past 2048 pixels a row is a run long enough for the AVX-512 kernel's
  // column walk; below, it goes row by row.
  const int32_t widths[] = {1,   7,   8,   9,   63,   64,   65,   127,  129,
                            200, 333, 700, 2047, 2048, 2049, 2111, 2600, 4100};
  for (int32_t width : widths) {
    const int32_t height = 1 + static_cast<int32_t>(rng() % 40);
    const int32_t row_bytes = (width + 7) / 8;
    const int32_t stride = row_bytes + static_cast<int32_t>(rng() % 5);  // odd strides too
    const Image img = random_image(rng, width, height, stride);
    for (int32_t pass = 0; pass < 8; ++pass)
      expect_same(img, pass, row_bytes + static_cast<int32_t>(rng() % 3), {0, 0, 0, 0, false, -1});
  }
}

TEST_P(FastKernelTest, AgreesWithReferenceOnRectangles) {
  std::mt19937 rng(99);
  for (int32_t round = 0; round < 60; ++round) {
    const int32_t width = 1 + static_cast<int32_t>(rng() % (round % 4 == 0 ? 3000 : 600));
    const int32_t height = 1 + static_cast<int32_t>(rng() % 60);
    const int32_t stride = (width + 7) / 8 + static_cast<int32_t>(rng() % 4);
    const Image img = random_image(rng, width, height, stride);
    // Left edges on whole bytes (as the dispatcher gives), inside a byte,
    // past the right edge; widths and heights of 0, negative, too large.
    int32_t sx = static_cast<int32_t>(rng() % (width + 20));
    if (round % 3 != 0) sx -= sx % 8;
    const int32_t sy = static_cast<int32_t>(rng() % (height + 5)) - 2;
    const int32_t sw = static_cast<int32_t>(rng() % (width + 10)) - 3;
    const int32_t sh = static_cast<int32_t>(rng() % (height + 10)) - 3;
    expect_same(img, static_cast<int32_t>(rng() % 8), stride, {sx, sy, sw, sh, round % 2 == 0, -1});
  }
}

TEST_P(FastKernelTest, AgreesWithReferenceThroughWholeThinnings) {
  // Later sub-passes see the thinned images the earlier ones leave, which
  // random images alone rarely reach.
  std::mt19937 rng(7);
  for (const auto& [width, stride] : {std::pair{517, 70}, std::pair{2117, 270}}) {
    Image img = random_image(rng, width, 61, stride);
    for (int32_t step = 0; step < 48; ++step) {
      const Call whole{0, 0, 0, 0, false, -1};
      expect_same(img, step % 8, img.stride, whole);
      Outcome next = run(reference(), img, step % 8, img.stride, whole);
      img.bytes = next.out;
    }
  }
}

TEST_P(FastKernelTest, AbortRaisedBeforeTheCallLeavesAWholeImage) {
  std::mt19937 rng(5);
  const Image img = random_image(rng, 300, 50, 40);
  for (int32_t pass = 0; pass < 8; ++pass) {
    expect_same(img, pass, 40, {0, 0, 0, 0, false, 0});
    expect_same(img, pass, 40, {64, 10, 128, 20, true, 0});
  }
}

TEST_P(FastKernelTest, AbortRaisedDuringTheCallCopiesTheRowsLeft) {
  // The row the abort lands in varies; the output must still be the
  // reference's for some stopping row: processed rows thinned, the rest
  // copied. Compare against the reference stopped at the same row.
  std::mt19937 rng(6);
  const Image img = random_image(rng, 2000, 400, 250);
  const Outcome got = run(kernel(), img, 0, 250, {0, 0, 0, 0, false, 2000 * 10});
  const int32_t rows_done = (got.processed - 3) / 2000;
  ASSERT_GE(rows_done, 1);
  ASSERT_LE(rows_done, 400);
  // The same stopping point, made deterministic: stop after rows_done rows.
  std::vector<uint8_t> want(got.out.size(), 0x5A);
  {
    std::vector<uint8_t> in = img.bytes;
    int32_t counters[2] = {0, 0}, processed = 0, kill = 0;
    filtersettings f = record_of(2000, 400)
                           .in(in.data(), 250)
                           .out(want.data(), 250)
                           .cells(&processed, &kill)
                           .counters(counters);
    ASSERT_TRUE(FilterCore(&f, 0, 0, 0, rows_done, nullptr));
    for (int32_t y = rows_done; y < 400; ++y)
      std::copy_n(in.begin() + y * 250, 250, want.begin() + y * 250);
  }
  EXPECT_EQ(difference(got.out, want, 250, 250), "");
}

// Every kernel but the reference, which each of these compares with.
INSTANTIATE_TEST_SUITE_P(Kernels, FastKernelTest, ::testing::ValuesIn(testsupport::runnable_kernels(1)),
                         testsupport::kernel_name);

// The kernel tables of this binary leave out what the processor cannot run:
// this is where a run says so.
TEST(KernelRegistry, EveryKernelIsTestedHere) {
  const std::string missing = testsupport::kernels_not_run_here();
  if (!missing.empty()) GTEST_SKIP() << missing;
}

TEST(KernelRegistry, ListsTheReferenceFirstAndChoosesTheFastestSupported) {
  ASSERT_GE(all_kernels().size(), 3u);
  EXPECT_STREQ(all_kernels()[0].name(), "reference");
  ASSERT_TRUE(force_kernel(""));
  const Kernel* fastest = nullptr;
  for (const Kernel& k : all_kernels())
    if (k.supported()) fastest = &k;
  EXPECT_EQ(&active_kernel(), fastest);
  EXPECT_NE(std::string(active_kernel().name()), "reference");
}

TEST(KernelRegistry, ForcingNamesAKernelAndRefusesUnknownOnes) {
  ASSERT_TRUE(force_kernel("portable64"));
  EXPECT_STREQ(active_kernel().name(), "portable64");
  EXPECT_FALSE(force_kernel("no-such-kernel"));
  EXPECT_STREQ(active_kernel().name(), "portable64");
  ASSERT_TRUE(force_kernel("reference"));
  EXPECT_STREQ(active_kernel().name(), "reference");
  ASSERT_TRUE(force_kernel(""));
}

TEST(KernelRegistry, EachEntryPointCountsItsOwnCalls) {
  std::vector<uint8_t> in(8, 0xFF), out(8);
  int32_t counters[1] = {0};
  filtersettings f = record_of(8, 8).in(in.data(), 1).out(out.data(), 1).counters(counters);
  for (const Kernel& k : all_kernels()) {
    if (!k.supported()) continue;
    std::vector<uint64_t> before;
    for (const Kernel& other : all_kernels()) before.push_back(other.calls());
    ASSERT_TRUE(k.function()(&f, 0, 0, 0, 0, nullptr));
    for (size_t i = 0; i < all_kernels().size(); ++i)
      EXPECT_EQ(all_kernels()[i].calls() - before[i], &all_kernels()[i] == &k ? 1u : 0u)
          << k.name() << " ran, " << all_kernels()[i].name() << " counted";
  }
}

// ---- Whole runs through ExecuteFilter --------------------------------------

const int64_t kDefaultDivideFrom = divide_from_pixels();

// Restores the automatic kernel choice, tile skipping and the processor
// count whatever a test did.
class RunSettings : public ::testing::Test {
 protected:
  void TearDown() override {
    force_kernel("");
    set_tile_skipping(true);
    set_divide_from_pixels(kDefaultDivideFrom);
    set_processor_count_for_testing(0);
  }
};

struct RunCase {
  const char* kernel;
  bool skipping;
  int32_t processors;  // 1: direct kernel calls; more: through the dispatcher
};

void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.kernel << (c.skipping ? " skipping" : " plain") << " on " << c.processors;
}

class WholeRunTest : public ::testing::TestWithParam<RunCase> {
 protected:
  void TearDown() override {
    force_kernel("");
    set_tile_skipping(true);
    set_divide_from_pixels(kDefaultDivideFrom);
    set_processor_count_for_testing(0);
  }
};

// Thins `in` to convergence with the given settings; the output image.
// `out_stride` 0: the input's; -1: in place, in a copy of `in`.
testsupport::bitimage thin(const testsupport::bitimage& in, const char* kernel, bool skipping,
                           int32_t processors, int32_t limit = 100000, int32_t out_stride = 0) {
  EXPECT_TRUE(force_kernel(kernel)) << kernel;
  set_tile_skipping(skipping);
  set_divide_from_pixels(0);  // every sub-pass through the dispatcher when several cores
  set_processor_count_for_testing(processors);
  testsupport::bitimage out(in.width, in.height, out_stride > 0 ? out_stride : in.stride, 0x00);
  if (out_stride < 0) out = in;
  testsupport::host_cells cells;
  testsupport::host_run run = testsupport::run_into(out_stride < 0 ? out : in, out, cells, limit);
  run.ncore_enabled = 1;
  EXPECT_TRUE(testsupport::execute(run, testsupport::boundary::cpp));
  EXPECT_EQ(cells.processed, cells.total);
  EXPECT_EQ(cells.abort, 0);
  return out;
}

TEST_P(WholeRunTest, ThinsExactlyAsTheReferenceDoes) {
  const RunCase c = GetParam();
  const Kernel* k = find_kernel(c.kernel);
  ASSERT_NE(k, nullptr);
  struct Picture {
    const char* what;
    testsupport::bitimage image;
  };
  // Widths off the word and tile grid, strides with spare bytes, shapes that
  // take many iterations, and noise whose changes stay local.
  const Picture pictures[] = {
      {"thick shapes 1100 x 300", testsupport::thick_shapes(1100, 300, 3, 9, 141)},
      {"thick shapes 333 x 517", testsupport::thick_shapes(333, 517, 4, 6)},
      {"noise 700 x 90", testsupport::random_image(700, 90, 8, 0.7, 90)},
  };
  static std::vector<testsupport::bitimage> wanted;  // the reference's, made once
  for (size_t i = wanted.size(); i < std::size(pictures); ++i)
    wanted.push_back(thin(pictures[i].image, "reference", false, 1));
  for (size_t i = 0; i < std::size(pictures); ++i) {
    const Picture& p = pictures[i];
    const testsupport::bitimage& want = wanted[i];
    const testsupport::bitimage got = thin(p.image, c.kernel, c.skipping, c.processors);
    EXPECT_TRUE(testsupport::same_pixels(got, want)) << p.what;
    // Padding past the row's pixels passes through the dispatcher's band
    // buffers, which are its business; on one core every byte must match.
    if (c.processors == 1) {
      EXPECT_TRUE(testsupport::same_bytes(got, want)) << p.what;
    }
  }
  // The first sub-pass reads the input at its own stride, and on several
  // cores each band of it.
  const testsupport::bitimage& shapes = pictures[1].image;
  for (const auto& [in_extra, out_extra] : {std::pair{9, 0}, std::pair{0, 13}}) {
    testsupport::bitimage in(shapes.width, shapes.height, shapes.stride + in_extra, 0x00);
    for (int32_t y = 0; y < shapes.height; ++y)
      for (int32_t x = 0; x < shapes.width; ++x) in.set_object(x, y, shapes.object(x, y));
    const testsupport::bitimage got =
        thin(in, c.kernel, c.skipping, c.processors, 100000, shapes.stride + out_extra);
    EXPECT_TRUE(testsupport::same_pixels(got, wanted[1]))
        << "strides " << in.stride << " -> " << got.stride;
  }
  // In place: the first sub-pass reads the buffer the last one writes.
  EXPECT_TRUE(testsupport::same_pixels(thin(shapes, c.kernel, c.skipping, c.processors, 100000, -1),
                                       wanted[1]))
      << "in place";
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, WholeRunTest,
    ::testing::ValuesIn(testsupport::runnable_cases(std::vector<RunCase>{
        {"portable64", false, 1}, {"portable64", true, 1}, {"avx2", false, 1}, {"avx2", true, 1},
        {"avx2", true, 4}, {"avx512", false, 1}, {"avx512", true, 1}, {"avx512", true, 4},
        {"portable64", true, 5}, {"reference", true, 4}})),
    [](const auto& info) {
      return std::string(info.param.kernel) + (info.param.skipping ? "_skipping_" : "_plain_") +
             std::to_string(info.param.processors) + "_cores";
    });

TEST_F(RunSettings, TheForcedKernelIsTheOneThatRuns) {
  const testsupport::bitimage in = testsupport::thick_shapes(300, 200, 1, 4);
  for (const Kernel& k : all_kernels()) {
    if (!k.supported()) continue;
    for (int32_t processors : {1, 4}) {
      std::vector<uint64_t> before;
      for (const Kernel& other : all_kernels()) before.push_back(other.calls());
      thin(in, k.name(), true, processors, 3);
      for (size_t i = 0; i < all_kernels().size(); ++i) {
        const Kernel& other = all_kernels()[i];
        if (&other == &k)
          EXPECT_GT(other.calls(), before[i]) << k.name() << " was forced but did not run";
        else
          EXPECT_EQ(other.calls(), before[i]) << other.name() << " ran while " << k.name()
                                               << " was forced";
      }
    }
  }
}

// ---- Tile skipping at the kernel level -------------------------------------

// Runs `steps` sub-passes the way the driver does (two buffers taking turns)
// with and without a tile map, and compares every deletion count and image.
TEST_P(FastKernelTest, SkippingTilesKeepsEveryCountAndImage) {
  std::mt19937 rng(11);
  const testsupport::bitimage source = testsupport::thick_shapes(1300, 170, 2, 7, 167);
  const int32_t stride = source.stride;
  const size_t bytes = source.bytes.size();
  std::vector<uint8_t> plain_a = source.bytes, plain_b(bytes, 0x33);
  std::vector<uint8_t> tiled_a = source.bytes, tiled_b(bytes, 0x33);
  TileMap tiles(source.width, source.height, tiled_a.data(), tiled_b.data(), bytes);
  const auto record = [&](uint8_t* in, uint8_t* out, int32_t* counters) {
    return filtersettings(
        record_of(source.width, source.height).in(in, stride).out(out, stride).counters(counters));
  };
  uint8_t *pa = plain_a.data(), *pb = plain_b.data(), *ta = tiled_a.data(), *tb = tiled_b.data();
  int64_t skipped_work = 0, skipped_early = 0;
  for (int32_t step = 0; step < 8 * 60; ++step) {
    int32_t plain_count[1] = {0}, tiled_count[1] = {0};
    filtersettings plain = record(pa, pb, plain_count);
    filtersettings tiled = record(ta, tb, tiled_count);
    plain.SubPass = tiled.SubPass = step % 8;
    tiled.Tiles = &tiles;
    tiled.Step = step;
    tiles.begin_step(step);
    for (int32_t ty = 0; ty < tiles.tile_rows(); ++ty)
      for (int32_t tx = 0; tx < tiles.columns(); ++tx) {
        skipped_work += !tiles.active(tx, ty, step);
        if (step < 8) skipped_early += !tiles.active(tx, ty, step);
      }
    ASSERT_TRUE(reference().function()(&plain, 0, 0, 0, 0, nullptr));
    ASSERT_TRUE(kernel().function()(&tiled, 0, 0, 0, 0, nullptr));
    ASSERT_EQ(tiled_count[0], plain_count[0]) << "step " << step;
    const std::vector<uint8_t> got(tb, tb + bytes), want(pb, pb + bytes);
    ASSERT_EQ(difference(got, want, stride, (source.width + 7) / 8), "") << "step " << step;
    std::swap(pa, pb);
    std::swap(ta, tb);
  }
  EXPECT_GT(skipped_work, 0) << "the map never let anything be skipped";
  // Tiles without an object pixel are left out within the first eight steps.
  EXPECT_GT(skipped_early, 0);
}

// A rectangle whose output goes to a buffer of its own (the dispatcher's
// band buffers) must get every byte, skipped tiles included. On a thinned
// image every kernel's output is its input, skipped or not.
TEST_P(FastKernelTest, SkippedTilesAreCopiedIntoBuffersOutsideTheRun) {
  const testsupport::bitimage source =
      thin(testsupport::thick_shapes(1100, 100, 5, 5), "reference", false, 1);
  force_kernel("");
  set_tile_skipping(true);
  set_divide_from_pixels(kDefaultDivideFrom);
  set_processor_count_for_testing(0);
  std::vector<uint8_t> a = source.bytes, b(a.size());
  TileMap tiles(source.width, source.height, a.data(), b.data(), a.size());
  // A hundred steps in which nothing changed, each row seen by the kernels:
  // every tile may be skipped.
  for (int32_t step = 0; step <= 100; ++step) {
    tiles.begin_step(step);
    if (step < 100)
      for (int32_t ty = 0; ty < tiles.tile_rows(); ++ty) tiles.clear_next(ty, step);
  }
  for (int32_t ty = 0; ty < tiles.tile_rows(); ++ty)
    for (int32_t tx = 0; tx < tiles.columns(); ++tx)
      ASSERT_FALSE(tiles.active(tx, ty, 100)) << "tile " << tx << ", " << ty << " still active";
  const int32_t band_stride = 9;
  for (const auto& rect : {std::array<int32_t, 4>{512, 0, 64, 100}, {0, 40, 0, 1}, {1000, 0, 0, 0}}) {
    const int32_t w = rect[2] < 1 ? source.width - rect[0] : rect[2];
    const int32_t bs = rect[2] < 1 ? (w + 7) / 8 : band_stride;
    std::vector<uint8_t> band(static_cast<size_t>(bs) * source.height, 0x5A);
    int32_t counters[1] = {0};
    filtersettings f = record_of(source.width, source.height)
                           .in(a.data(), source.stride)
                           .out(band.data(), bs)
                           .counters(counters)
                           .tiles(&tiles);
    f.Step = 100;
    ASSERT_TRUE(kernel().function()(&f, rect[0], rect[1], rect[2], rect[3], nullptr));
    for (int32_t r = 0; r < (rect[3] < 1 ? source.height - rect[1] : rect[3]); ++r)
      for (int32_t i = 0; i < (w + 7) / 8; ++i)
        ASSERT_EQ(band[static_cast<size_t>(r) * bs + i],
                  a[static_cast<size_t>(rect[1] + r) * source.stride + rect[0] / 8 + i])
            << "row " << r << " byte " << i << " of rectangle at " << rect[0];
  }
}

}  // namespace
}  // namespace FilterSpace
