// ExecuteFilter end to end: every case sends a marshalled tree built as a
// host builds it, through the C++ API and through the plug-in's C boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/host_tree.h"
#include "support/images.h"
#include "util/processors.h"

namespace {

using testsupport::bitimage;
using testsupport::boundary;
using testsupport::from_picture;
using testsupport::host_cells;
using testsupport::host_run;
using testsupport::same_bytes;
using testsupport::same_pixels;

constexpr uint8_t kJunk = 0x5A;  // what a fresh host output buffer holds

// One run of `input` into a new output buffer (or in place).
struct thinning {
  bitimage input;
  bitimage output;
  host_cells cells;
  bool result = false;

  thinning(const bitimage& in, std::optional<int32_t> limit, boundary via,
           const std::function<void(host_run&)>& adjust = {})
      : input(in), output(in.width, in.height, in.stride, kJunk) {
    std::fill(output.bytes.begin(), output.bytes.end(), kJunk);
    host_run run = testsupport::run_into(input, output, cells, limit);
    if (adjust) adjust(run);
    result = testsupport::execute(run, via);
  }
};

class DriverTest : public ::testing::TestWithParam<boundary> {
 protected:
  // The output of a run with `limit`, checked for what every finished run shows.
  bitimage thinned(const bitimage& in, int32_t limit) {
    thinning t(in, limit, GetParam());
    EXPECT_TRUE(t.result) << "limit " << limit;
    EXPECT_TRUE(same_bytes(t.input, in)) << "the input is left as it was";
    const int32_t pixels = in.width * in.height;
    EXPECT_EQ(t.cells.total, pixels);
    EXPECT_EQ(t.cells.processed, pixels);
    EXPECT_EQ(t.cells.abort, 0);
    return t.output;
  }
};

std::string boundary_name(const ::testing::TestParamInfo<boundary>& info) {
  return testsupport::boundary_name(info.param);
}

// Deletions per iteration, seen from outside: iteration k deleted what the
// run with limit k - 1 still had and the run with limit k has not.
struct picture_case {
  const char* what;
  std::vector<std::string> picture;
  std::vector<int64_t> deletions;           // iterations 1, 2, ...
  std::vector<std::pair<int32_t, int32_t>> left;  // object pixels of the skeleton
};

const picture_case kPictures[] = {
    {"5 x 5 with a 3 x 3 block",
     {".....", ".###.", ".###.", ".###.", "....."},
     {3, 1, 0},
     {{1, 1}, {3, 1}, {1, 2}, {2, 2}, {1, 3}}},
    {"4 x 4 all object",
     {"####", "####", "####", "####"},
     {6, 0},
     {{0, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}, {0, 3}, {3, 3}}},
    {"no object pixel", {".........", ".........", "........."}, {0}, {}},
    {"isolated pixel", {"...", ".#.", "..."}, {0}, {{1, 1}}},
    {"one-pixel line", {"......", ".####.", "......"}, {0}, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
};

TEST_P(DriverTest, DeletionsPerIterationAndSkeletonOfSmallPictures) {
  for (const picture_case& e : kPictures) {
    const bitimage input = from_picture(e.picture);
    int64_t before = testsupport::object_count(input);
    for (size_t k = 1; k <= e.deletions.size(); ++k) {
      const int64_t after = testsupport::object_count(thinned(input, int32_t(k)));
      EXPECT_EQ(before - after, e.deletions[k - 1]) << e.what << ", iteration " << k;
      before = after;
    }
    const bitimage skeleton = thinned(input, 0);
    EXPECT_EQ(testsupport::object_pixels(skeleton), e.left) << e.what;
    EXPECT_TRUE(same_pixels(skeleton, thinned(input, int32_t(e.deletions.size())))) << e.what;
  }
}

TEST_P(DriverTest, ThinningASkeletonAgainChangesNothing) {
  const bitimage skeleton = thinned(testsupport::thick_shapes(90, 70, 8), 0);
  EXPECT_TRUE(same_bytes(thinned(skeleton, 0), skeleton));
}

// 13 pixels in rows of 3 bytes: bits beyond the width, and the spare byte,
// come out as the input had them.
TEST_P(DriverTest, BitsBeyondTheWidthSurviveTheRun) {
  const bitimage input = testsupport::filled(13, 6, true, 3, 0xA5);
  const bitimage output = thinned(input, 0);
  for (int32_t y = 0; y < 6; ++y) {
    EXPECT_EQ(output.bytes[size_t(y) * 3 + 1] & 0x07, 0xA5 & 0x07) << "row " << y;
    EXPECT_EQ(output.bytes[size_t(y) * 3 + 2], 0xA5) << "row " << y;
  }
  EXPECT_LT(testsupport::object_count(output), 13 * 6);
}

TEST_P(DriverTest, SkeletonSettingStopsAfterFortyIterations) {
  const bitimage input = testsupport::filled(100, 100);
  auto count = [&](int32_t limit) { return testsupport::object_count(thinned(input, limit)); };
  EXPECT_EQ(10000 - count(1), 391) << "the first iteration";
  EXPECT_EQ(count(39) - count(40), 80) << "the 40th iteration still deletes";
  EXPECT_TRUE(same_pixels(thinned(input, 0), thinned(input, 40)));
  EXPECT_GT(count(40), count(41)) << "so the skeleton setting stopped at its cap";
}

TEST_P(DriverTest, ChosenLimitAboveFortyRunsUntilNothingIsDeleted) {
  const bitimage input = testsupport::filled(100, 100);
  auto count = [&](int32_t limit) { return testsupport::object_count(thinned(input, limit)); };
  EXPECT_GT(count(49), count(50)) << "the 50th iteration deletes";
  EXPECT_EQ(count(50), count(51)) << "the 51st deletes nothing";
  EXPECT_TRUE(same_pixels(thinned(input, 60), thinned(input, 51)));
}

TEST_P(DriverTest, NegativeLimitRunsNoIterationAndCopiesTheInput) {
  const bitimage input = testsupport::random_image(21, 7, 3, 0.7, 4);
  thinning t(input, -1, GetParam());
  EXPECT_TRUE(t.result);
  EXPECT_TRUE(same_bytes(t.output, input));
  EXPECT_EQ(t.cells.processed, t.cells.total);
  EXPECT_EQ(t.cells.total, 21 * 7);
}

TEST_P(DriverTest, MissingLimitMeansTheSkeleton) {
  const bitimage input = testsupport::thick_shapes(60, 40, 5);
  EXPECT_TRUE(same_pixels(thinning(input, std::nullopt, GetParam()).output, thinned(input, 0)));
}

TEST_P(DriverTest, SameBufferIsThinnedInPlace) {
  const bitimage input = testsupport::thick_shapes(61, 45, 9);
  bitimage buffer = input;
  host_cells cells;
  host_run run = testsupport::run_into(buffer, buffer, cells, 0);
  EXPECT_TRUE(testsupport::execute(run, GetParam()));
  EXPECT_TRUE(same_bytes(buffer, thinned(input, 0)));
  EXPECT_EQ(cells.processed, 61 * 45);
}

// A cell whose key is left out keeps its sentinel; the run still completes.
TEST_P(DriverTest, MissingHostCellsAreSkipped) {
  struct missing {
    const char* what;
    bool processed, total, abort;  // which keys the tree has
  };
  const missing cases[] = {
      {"no Processing_Size", true, false, true},
      {"no Processing_Ptr", false, true, true},
      {"no nCore!KillSignal", true, true, false},
      {"no cells at all", false, false, false},
  };
  const bitimage input = testsupport::thick_shapes(40, 30, 2);
  const bitimage expected = thinned(input, 0);
  for (const missing& c : cases) {
    thinning t(input, 0, GetParam(), [&](host_run& r) {
      t.cells = {-11, -22, c.abort ? 0 : -33};  // a present abort cell must read 0
      if (!c.processed) r.processed = nullptr;
      if (!c.total) r.total = nullptr;
      if (!c.abort) r.abort = nullptr;
    });
    EXPECT_TRUE(t.result) << c.what;
    EXPECT_TRUE(same_pixels(t.output, expected)) << c.what;
    EXPECT_EQ(t.cells.total, c.total ? 1200 : -22) << c.what;
    // Without a total to copy, processed keeps the last iteration's eight reports.
    EXPECT_EQ(t.cells.processed, c.processed ? (c.total ? 1200 : 8 * 1200) : -11) << c.what;
    EXPECT_EQ(t.cells.abort, c.abort ? 0 : -33) << c.what;
  }
}

// Records the driver cannot run safely: false, and no cell or pixel written.
TEST_P(DriverTest, RefusesUnsafeRecordsBeforeTouchingAnything) {
  struct refusal {
    const char* what;
    void (*spoil)(host_run&);
  };
  const refusal cases[] = {
      {"width 0", [](host_run& r) { r.input.width = 0; }},
      {"height 0", [](host_run& r) { r.input.height = 0; }},
      {"negative width", [](host_run& r) { r.input.width = -17; }},
      {"input stride below the width", [](host_run& r) { r.input.stride = 2; }},
      {"output stride below the width", [](host_run& r) { r.output->stride = 2; }},
      {"negative stride", [](host_run& r) { r.input.stride = r.output->stride = -3; }},
      {"width past the stride", [](host_run& r) { r.input.width = 25; }},
      {"one buffer, two strides",
       [](host_run& r) {
         r.output->data = r.input.data;
         r.output->stride = r.input.stride + 1;
       }},
      {"buffer past the end of memory",
       [](host_run& r) { r.input.data = reinterpret_cast<const uint8_t*>(intptr_t(-8)); }},
      {"no input buffer", [](host_run& r) { r.input.data = nullptr; }},
      {"no output buffer", [](host_run& r) { r.output->data = nullptr; }},
  };
  const bitimage input = testsupport::filled(17, 5, true, 3);
  for (const refusal& c : cases) {
    thinning t(input, 0, GetParam(), [&](host_run& r) {
      t.cells = {-11, -22, 7};
      c.spoil(r);
    });
    EXPECT_FALSE(t.result) << c.what;
    EXPECT_EQ(t.cells.processed, -11) << c.what;
    EXPECT_EQ(t.cells.total, -22) << c.what;
    EXPECT_EQ(t.cells.abort, 7) << c.what;
    EXPECT_EQ(std::count(t.output.bytes.begin(), t.output.bytes.end(), kJunk),
              std::ssize(t.output.bytes))
        << c.what;
    EXPECT_TRUE(same_bytes(t.input, input)) << c.what;
  }
  EXPECT_FALSE(testsupport::execute(static_cast<uint8_t*>(nullptr), GetParam()));
}

// The run works at the output's stride: the input is copied row by row.
TEST_P(DriverTest, DifferentStridesGiveTheSameImage) {
  const bitimage packed = testsupport::thick_shapes(45, 33, 4);
  const bitimage expected = thinned(packed, 0);
  for (const auto& [in_stride, out_stride] : {std::pair{6, 10}, std::pair{10, 6}, std::pair{6, 7}}) {
    bitimage input(45, 33, in_stride, 0xC3);  // padding the output must not depend on
    for (int32_t y = 0; y < 33; ++y)
      for (int32_t x = 0; x < 45; ++x) input.set_object(x, y, packed.object(x, y));
    const bitimage original = input;
    bitimage output(45, 33, out_stride);
    std::fill(output.bytes.begin(), output.bytes.end(), kJunk);
    host_cells cells;
    host_run run = testsupport::run_into(input, output, cells, 0);
    EXPECT_TRUE(testsupport::execute(run, GetParam()));
    EXPECT_TRUE(same_pixels(output, expected)) << in_stride << " -> " << out_stride;
    EXPECT_TRUE(same_bytes(input, original));
    // Bytes past a row's pixels come from the input as far as both rows
    // reach; beyond the input's row they are the host's.
    for (int32_t y = 0; y < 33; ++y) {
      for (int32_t b = 6; b < std::min(in_stride, out_stride); ++b)
        ASSERT_EQ(output.bytes[size_t(y) * out_stride + b], 0xC3) << "row " << y << " byte " << b;
      for (int32_t b = std::min(in_stride, out_stride); b < out_stride; ++b)
        ASSERT_EQ(output.bytes[size_t(y) * out_stride + b], kJunk) << "row " << y << " byte " << b;
    }
  }
}

TEST_P(DriverTest, AbortAlreadyRaisedHandlesOnlyTheFirstRow) {
  const bitimage input = testsupport::filled(20, 10);
  thinning t(input, 0, GetParam(), [&](host_run&) { t.cells.abort = 1; });
  EXPECT_TRUE(t.result);
  EXPECT_EQ(t.cells.abort, 0);
  EXPECT_EQ(t.cells.processed, t.cells.total);
  // Row 0 lost its inner pixels in the first sub-pass; no other row was processed.
  for (int32_t x = 1; x < 19; ++x) EXPECT_FALSE(t.output.object(x, 0)) << "x " << x;
  const testsupport::bitview rest{t.output.data() + t.output.stride, 20, 9, t.output.stride};
  EXPECT_TRUE(same_pixels(rest, testsupport::filled(20, 9)));
}

// Raises the abort cell from a host thread once the run has started, and
// checks that the run ends as it must with a consistent image.
void abort_from_another_thread(boundary b, int32_t ncore_enabled) {
  const bitimage input = testsupport::thick_shapes(1500, 1200, 21, 40);
  bitimage output(input.width, input.height);
  host_cells cells;
  host_run run = testsupport::run_into(input, output, cells, 0);
  run.ncore_enabled = ncore_enabled;
  std::atomic<bool> done{false};
  std::thread host([&] {
    // Raise the abort once the run has visibly started.
    while (!done && std::atomic_ref<int32_t>(cells.processed).load() == 0)
      std::this_thread::yield();
    std::atomic_ref<int32_t>(cells.abort).store(1);
  });
  const auto start = std::chrono::steady_clock::now();
  const bool result = testsupport::execute(run, b);
  done = true;
  host.join();
  ::testing::Test::RecordProperty("milliseconds", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - start)
                                                    .count()));
  EXPECT_TRUE(result);
  // On a busy machine the host thread may only get to raise the cell after
  // the run has ended: then the run must have thinned the whole image.
  // Otherwise the run took the abort and lowered the cell.
  if (cells.abort != 0) {
    EXPECT_TRUE(same_pixels(output, thinning(input, 0, b).output))
        << "the abort cell is still raised, yet the run did not finish";
  }
  EXPECT_EQ(cells.processed, cells.total);
  EXPECT_EQ(cells.total, 1500 * 1200);
  // Consistent: thinning only deletes object pixels, and nothing else changed.
  int64_t gained = 0;
  for (int32_t y = 0; y < input.height; ++y)
    for (int32_t x = 0; x < input.width; ++x)
      gained += output.object(x, y) && !input.object(x, y) ? 1 : 0;
  EXPECT_EQ(gained, 0);
  EXPECT_LT(testsupport::object_count(output), testsupport::object_count(input));
}

TEST_P(DriverTest, AbortFromAnotherThreadEndsTheRunWithAConsistentImage) {
  abort_from_another_thread(GetParam(), 0);
}

// Only reachable through the C++ API: the processor count is set for this
// process, not for the dlopened plug-in.
TEST(DriverMultiCore, AbortFromAnotherThreadOnSeveralCores) {
  struct processors_guard {
    ~processors_guard() { FilterSpace::set_processor_count_for_testing(0); }
  } guard;
  FilterSpace::set_processor_count_for_testing(8);
  abort_from_another_thread(boundary::cpp, 1);
}

TEST(DriverMultiCore, EnabledOrNotGivesTheSameImage) {
  struct processors_guard {
    ~processors_guard() { FilterSpace::set_processor_count_for_testing(0); }
  } guard;
  const bitimage input = testsupport::thick_shapes(300, 200, 17);
  FilterSpace::set_processor_count_for_testing(1);
  const bitimage expected = thinning(input, 0, boundary::cpp).output;
  for (const int32_t processors : {1, 2, 4, 8})
    for (const int32_t enabled : {0, 1, 3}) {  // 3: at most three threads
      FilterSpace::set_processor_count_for_testing(processors);
      thinning t(input, 0, boundary::cpp, [&](host_run& r) { r.ncore_enabled = enabled; });
      EXPECT_TRUE(t.result);
      EXPECT_TRUE(same_pixels(t.output, expected))
          << processors << " processors, nCore " << enabled;
      EXPECT_EQ(t.cells.processed, t.cells.total);
    }
}

// Calls from several host threads at once share the processors and give
// each the image it gives alone, whatever the count of cores and however
// the calls' rounds interleave.
TEST(DriverMultiCore, ConcurrentCallsGiveTheImagesOfSequentialOnes) {
  struct processors_guard {
    ~processors_guard() { FilterSpace::set_processor_count_for_testing(0); }
  } guard;
  constexpr int kCalls = 4;
  std::vector<bitimage> inputs, expected;
  for (int i = 0; i < kCalls; ++i) {
    inputs.push_back(i % 2 == 0 ? testsupport::thick_shapes(700, 500, 31 + i)
                                : testsupport::random_image(600, 450, 31 + i, 0.6));
    FilterSpace::set_processor_count_for_testing(1);
    expected.push_back(thinning(inputs.back(), 0, boundary::cpp).output);
  }
  for (const int32_t processors : {2, 8}) {
    FilterSpace::set_processor_count_for_testing(processors);
    std::vector<std::optional<thinning>> runs(kCalls);
    std::vector<std::thread> hosts;
    for (int i = 0; i < kCalls; ++i)
      hosts.emplace_back([&, i] { runs[size_t(i)].emplace(inputs[size_t(i)], 0, boundary::cpp); });
    for (std::thread& h : hosts) h.join();
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_TRUE(runs[size_t(i)]->result);
      EXPECT_TRUE(same_pixels(runs[size_t(i)]->output, expected[size_t(i)]))
          << "call " << i << ", " << processors << " processors";
      EXPECT_EQ(runs[size_t(i)]->cells.processed, runs[size_t(i)]->cells.total);
    }
  }
}

// A run that starts from an image nothing deletes ends after its first look
// at the image, which must also have put every pixel into the output; and one
// deletable spot anywhere, down to the last band, still gets its iterations.
TEST(DriverMultiCore, ImagesThatAreAlreadyThinOrNearlySo) {
  struct processors_guard {
    ~processors_guard() { FilterSpace::set_processor_count_for_testing(0); }
  } guard;
  FilterSpace::set_processor_count_for_testing(1);
  constexpr int32_t kToTheEnd = 100000;
  const bitimage skeleton =
      thinning(testsupport::thick_shapes(700, 530, 23, 30), kToTheEnd, boundary::cpp).output;
  for (const int32_t processors : {1, 4}) {
    FilterSpace::set_processor_count_for_testing(processors);
    thinning again(skeleton, kToTheEnd, boundary::cpp);
    EXPECT_TRUE(again.result);
    EXPECT_TRUE(same_bytes(again.output, skeleton)) << processors << " processors";
    EXPECT_EQ(again.cells.processed, again.cells.total);
    for (const auto& [x, y] : {std::pair{3, 3}, std::pair{350, 260}, std::pair{690, 520}}) {
      bitimage nearly = skeleton;
      for (int32_t dy = 0; dy < 6; ++dy)
        for (int32_t dx = 0; dx < 6; ++dx) nearly.set_object(x + dx, y + dy);
      FilterSpace::set_processor_count_for_testing(1);
      const bitimage want = thinning(nearly, kToTheEnd, boundary::cpp).output;
      FilterSpace::set_processor_count_for_testing(processors);
      const thinning got(nearly, kToTheEnd, boundary::cpp);
      EXPECT_TRUE(same_bytes(got.output, want))
          << processors << " processors, block at " << x << ", " << y;
      EXPECT_FALSE(same_pixels(got.output, nearly)) << "the block was thinned";
    }
  }
}

// Width x Height beyond 32 bits: the total cell gets the largest value.
// In place with no iteration, so the 256 MiB buffer is never touched.
TEST(DriverTotals, TotalCellSaturates) {
  const int32_t width = 65536, height = 32769, stride = width / 8;
  std::unique_ptr<uint8_t[]> pixels(new uint8_t[size_t(stride) * height]);
  host_cells cells;
  host_run run;
  run.input = {width, height, stride, pixels.get()};
  run.output = run.input;
  run.processed = &cells.processed;
  run.total = &cells.total;
  run.abort = &cells.abort;
  run.iterations_limit = -1;
  EXPECT_TRUE(testsupport::execute(run, boundary::cpp));
  EXPECT_EQ(cells.total, INT32_MAX);
  EXPECT_EQ(cells.processed, INT32_MAX);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, DriverTest, ::testing::Values(boundary::cpp, boundary::c),
                         boundary_name);

}  // namespace
