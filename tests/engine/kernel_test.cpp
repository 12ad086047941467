// One thinning sub-pass over a rectangle, and progress reporting. Every
// kernel-level test runs over the registry's rows, so a new kernel is covered
// by its row.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel.h"
#include "engine/kernels.h"
#include "plugin/image_filter.h"
#include "support/images.h"
#include "support/kernel_params.h"
#include "support/records.h"
#include "util/semaphore.h"

namespace {

using FilterSpace::filtersettings;
using FilterSpace::KernelFunction;
using FilterSpace::Semaphore;
using testsupport::bitimage;
using testsupport::from_picture;
using testsupport::same_bytes;
using testsupport::same_pixels;

using FilterSpace::Kernel;

// The reference kernel's entry point: the registry's first row.
KernelFunction reference_kernel() { return FilterSpace::all_kernels().front().function(); }

using testsupport::kernel_name;

// Bytes the kernel must not leave behind in rows it was given.
constexpr uint8_t kUnwritten = 0x5A;

// One kernel call on `input`: the output is a buffer of the same layout
// (or `out_stride`), pre-filled with kUnwritten.
struct sub_pass_run {
  bitimage input;
  bitimage output;
  filtersettings record;
  int32_t counters[3] = {-7, 0, -7};  // the kernel adds into slot 1 only
  int32_t processed = 0;
  int32_t abort = 0;

  explicit sub_pass_run(bitimage in, int32_t out_stride = 0)
      : input(std::move(in)),
        output(input.width, input.height, out_stride == 0 ? input.stride : out_stride) {
    std::fill(output.bytes.begin(), output.bytes.end(), kUnwritten);
    record = testsupport::record_of(input.width, input.height)
                 .in(input.data(), input.stride)
                 .out(output.data(), output.stride)
                 .cells(&processed, &abort)
                 .counters(counters, 1);
  }

  bool run(KernelFunction kernel, int32_t sub_pass, int32_t sx = 0, int32_t sy = 0,
           int32_t sw = 0, int32_t sh = 0) {
    record.SubPass = sub_pass;
    return kernel(&record, sx, sy, sw, sh, nullptr);
  }
  int32_t deleted() const { return counters[1]; }
};

TEST(StructuringElements, DerivedMasksEqualTheTables) {
  const std::array<uint8_t, 8> object{7, 18, 148, 80, 224, 72, 41, 10};
  const std::array<uint8_t, 8> dont_care{24, 133, 66, 164, 24, 161, 66, 37};
  EXPECT_EQ(FilterSpace::ObjectMasks, object);
  EXPECT_EQ(FilterSpace::DontCareMasks, dont_care);
}

class KernelTest : public ::testing::TestWithParam<Kernel> {};

const std::vector<std::string> kBlock = {
    ".....", ".###.", ".###.", ".###.", ".....",
};

TEST_P(KernelTest, IsolatedPixelSurvivesEverySubPass) {
  for (int32_t p = 0; p < 8; ++p) {
    sub_pass_run run(from_picture({"...", ".#.", "..."}));
    ASSERT_TRUE(run.run(GetParam().function(), p));
    EXPECT_EQ(run.deleted(), 0) << "sub-pass " << p;
    EXPECT_TRUE(same_pixels(run.output, run.input)) << "sub-pass " << p;
    EXPECT_EQ(run.counters[0], -7);
    EXPECT_EQ(run.counters[2], -7);
  }
}

// A deletion count near the top of its slot stops at INT32_MAX instead of
// wrapping: the run only asks whether anything was deleted, and a wrapped
// slot could read as "nothing".
TEST_P(KernelTest, DeletionCountSaturatesAtTheTopOfItsSlot) {
  // Sub-pass 0 deletes the three inner pixels of the block's top row.
  const std::vector<std::string> block = {
      ".......", ".#####.", ".#####.", ".#####.", ".......",
  };
  struct saturation_case {
    int32_t before, after;
  };
  for (const saturation_case c : {saturation_case{INT32_MAX - 5, INT32_MAX - 2},
                                  {INT32_MAX - 3, INT32_MAX},
                                  {INT32_MAX - 1, INT32_MAX},
                                  {INT32_MAX, INT32_MAX}}) {
    sub_pass_run run(from_picture(block));
    run.counters[1] = c.before;
    ASSERT_TRUE(run.run(GetParam().function(), 0));
    EXPECT_EQ(run.counters[1], c.after) << "from " << c.before;
    EXPECT_EQ(run.counters[0], -7);
    EXPECT_EQ(run.counters[2], -7);
  }
}

// Each sub-pass, alone on a 3 x 3 block, deletes the one pixel on the
// element's background side.
struct block_case {
  int32_t sub_pass;
  int32_t x, y;  // the pixel deleted
};
const block_case kBlockCases[] = {
    {0, 2, 1}, {1, 3, 1}, {2, 3, 2}, {3, 3, 3}, {4, 2, 3}, {5, 1, 3}, {6, 1, 2}, {7, 1, 1},
};

TEST_P(KernelTest, BlockLosesOnePixelPerSubPass) {
  for (const block_case& c : kBlockCases) {
    sub_pass_run run(from_picture(kBlock));
    ASSERT_TRUE(run.run(GetParam().function(), c.sub_pass));
    bitimage expected = from_picture(kBlock);
    expected.set_object(c.x, c.y, false);
    EXPECT_EQ(run.deleted(), 1) << "sub-pass " << c.sub_pass;
    EXPECT_TRUE(same_pixels(run.output, expected)) << "sub-pass " << c.sub_pass;
  }
}

// The row outside the image counts as background; the end pixels of the
// edge row keep an outside neighbour where the element needs an object.
TEST_P(KernelTest, AllObjectImageLosesItsEdgeRowButTheEnds) {
  struct edge_case {
    int32_t sub_pass;
    int32_t row;
  };
  for (const edge_case c : {edge_case{0, 0}, edge_case{4, 4}}) {
    sub_pass_run run(testsupport::filled(13, 5));
    ASSERT_TRUE(run.run(GetParam().function(), c.sub_pass));
    bitimage expected = testsupport::filled(13, 5);
    for (int32_t x = 1; x < 12; ++x) expected.set_object(x, c.row, false);
    EXPECT_EQ(run.deleted(), 11) << "sub-pass " << c.sub_pass;
    EXPECT_TRUE(same_pixels(run.output, expected)) << "sub-pass " << c.sub_pass;
  }
}

TEST_P(KernelTest, BitsBeyondTheWidthAreCopiedFromTheInput) {
  // 11 pixels: 5 bits of the second byte lie beyond the width.
  for (int32_t p = 0; p < 8; ++p) {
    sub_pass_run run(testsupport::filled(11, 4, true, 0, 0xA5));
    ASSERT_TRUE(run.run(GetParam().function(), p));
    for (int32_t y = 0; y < 4; ++y)
      EXPECT_EQ(run.output.bytes[size_t(y) * 2 + 1] & 0x1F, 0xA5 & 0x1F)
          << "sub-pass " << p << " row " << y;
  }
}

// Clipping: the kernel must process exactly the clipped rectangle, writing
// it at OutData (the rectangle's place) with OutStride, and nothing else.
struct rect_case {
  const char* what;
  int32_t width;  // of a 9-row image
  int32_t sx, sy, sw, sh;
  int32_t x0, y0, w, h;  // after clipping
};
const rect_case kRectCases[] = {
    {"whole image", 21, 0, 0, 0, 0, 0, 0, 21, 9},
    {"zero size reaches the edges", 21, 8, 3, 0, 0, 8, 3, 13, 6},
    {"negative size reaches the edges", 21, 8, 3, -5, -1, 8, 3, 13, 6},
    {"inner block", 21, 8, 2, 8, 4, 8, 2, 8, 4},
    {"size clipped to the edges", 21, 8, 5, 100, 100, 8, 5, 13, 4},
    // Width 17: the last column, 16, starts a byte, as a rectangle must.
    {"x past the right edge", 17, 50, 1, 0, 2, 16, 1, 1, 2},
    {"y past the bottom edge", 21, 0, 40, 8, 0, 0, 8, 8, 1},
    {"negative origin", 21, -9, -3, 8, 2, 0, 0, 8, 2},
};

TEST_P(KernelTest, RectangleIsClippedAndWrittenAtItsPlace) {
  for (const rect_case& c : kRectCases) {
    const int32_t width = c.width;
    const int32_t x0 = c.x0;
    const bitimage source = testsupport::random_image(width, 9, 5u + uint32_t(c.sx), 0.7);
    for (int32_t p = 0; p < 8; ++p) {
      sub_pass_run whole(source);
      ASSERT_TRUE(whole.run(reference_kernel(), p));  // the reference's full-image answer

      sub_pass_run part(source, source.stride + 3);
      part.record.OutData = part.output.data() + c.y0 * part.output.stride + x0 / 8;
      ASSERT_TRUE(part.run(GetParam().function(), p, c.sx, c.sy, c.sw, c.sh)) << c.what;

      int32_t expected_deleted = 0;
      const int32_t row_bytes = (c.w + 7) / 8;
      for (int32_t y = 0; y < 9; ++y)
        for (int32_t b = 0; b < part.output.stride; ++b) {
          const bool inside = y >= c.y0 && y < c.y0 + c.h && b >= x0 / 8 && b < x0 / 8 + row_bytes;
          const uint8_t got = part.output.bytes[size_t(y) * part.output.stride + b];
          if (!inside) {
            ASSERT_EQ(got, kUnwritten) << c.what << ": byte " << b << " of row " << y;
            continue;
          }
          // Inside: pixels of the rectangle as the whole run decided them,
          // bits beyond it copied from the input.
          const uint8_t in = source.bytes[size_t(y) * source.stride + b];
          const uint8_t out = whole.output.bytes[size_t(y) * source.stride + b];
          uint8_t rect_bits = 0;
          for (int32_t bit = 0; bit < 8; ++bit) {
            const int32_t x = b * 8 + bit;
            if (x >= x0 && x < x0 + c.w) rect_bits = uint8_t(rect_bits | (0x80u >> bit));
          }
          const uint8_t want = uint8_t((out & rect_bits) | (in & ~rect_bits));
          ASSERT_EQ(got, want) << c.what << ", sub-pass " << p << ": byte " << b << " of row " << y;
          expected_deleted += __builtin_popcount(unsigned(want ^ in));
        }
      EXPECT_EQ(part.deleted(), expected_deleted) << c.what << ", sub-pass " << p;
      EXPECT_EQ(part.processed, c.w * c.h) << c.what;
    }
  }
}

TEST_P(KernelTest, RaisedAbortStopsAfterTheFirstRowAndLeavesTheRestAsInput) {
  for (const int32_t top : {0, 3}) {
    sub_pass_run run(testsupport::filled(13, 7));
    run.abort = 1;
    ASSERT_TRUE(run.run(GetParam().function(), 0, 0, top, 0, 0));
    // Row `top` processed: in sub-pass 0 only row 0 loses pixels.
    bitimage expected = testsupport::filled(13, 7 - top);
    if (top == 0)
      for (int32_t x = 1; x < 12; ++x) expected.set_object(x, 0, false);
    const testsupport::bitview written{run.output.data(), 13, 7 - top, run.output.stride};
    EXPECT_TRUE(same_pixels(written, expected)) << "rectangle from row " << top;
    EXPECT_EQ(run.deleted(), top == 0 ? 11 : 0);
    EXPECT_EQ(run.processed, 13) << "one row reported";
    EXPECT_EQ(run.abort, 1) << "the kernel never clears the abort cell";
  }
}

TEST_P(KernelTest, AbortFromAnotherThreadStopsTheRowLoop) {
  const bitimage source = testsupport::thick_shapes(400, 3000, 11);
  sub_pass_run run(source);
  std::atomic<bool> started{false};
  std::thread host([&] {
    while (std::atomic_ref<int32_t>(run.processed).load() == 0) std::this_thread::yield();
    started = true;
    std::atomic_ref<int32_t>(run.abort).store(1);
  });
  ASSERT_TRUE(run.run(GetParam().function(), 0));
  host.join();
  ASSERT_TRUE(started);
  const int32_t rows = std::atomic_ref<int32_t>(run.processed).load() / 400;
  ASSERT_GE(rows, 1);
  // Rows not processed hold exactly their input bytes.
  for (int32_t y = rows; y < 3000; ++y)
    ASSERT_EQ(std::memcmp(run.output.data() + size_t(y) * 50, source.data() + size_t(y) * 50, 50), 0)
        << "row " << y;
}

TEST_P(KernelTest, RefusesWhatItCannotRunWithoutTouchingAnything) {
  struct refusal {
    const char* what;
    void (*spoil)(filtersettings&);
  };
  const refusal cases[] = {
      {"no input buffer", [](filtersettings& f) { f.InData = nullptr; }},
      {"zero width", [](filtersettings& f) { f.Width = 0; }},
      {"negative height", [](filtersettings& f) { f.Height = -3; }},
      {"sub-pass 8", [](filtersettings& f) { f.SubPass = 8; }},
      {"sub-pass -1", [](filtersettings& f) { f.SubPass = -1; }},
  };
  for (const refusal& c : cases) {
    sub_pass_run run(from_picture(kBlock));
    c.spoil(run.record);
    EXPECT_FALSE(GetParam().function()(&run.record, 0, 0, 0, 0, nullptr)) << c.what;
    EXPECT_EQ(std::count(run.output.bytes.begin(), run.output.bytes.end(), kUnwritten),
              std::ssize(run.output.bytes))
        << c.what;
    EXPECT_EQ(run.deleted(), 0) << c.what;
    EXPECT_EQ(run.processed, 0) << c.what;
  }
  EXPECT_FALSE(GetParam().function()(nullptr, 0, 0, 0, 0, nullptr));
}

// What a faster kernel is held to: the reference's bytes on any image,
// width and sub-pass, written rows and padding alike.
class KernelAgreementTest : public KernelTest {};

TEST_P(KernelAgreementTest, AgreesWithTheReferenceOnRandomImages) {
  for (const int32_t width : {1, 7, 8, 9, 31, 64, 65, 130}) {
    for (const double share : {0.3, 0.8}) {
      const bitimage source =
          testsupport::random_image(width, 23, uint32_t(width * 10 + share * 10), share,
                                    testsupport::packed_stride(width) + 1);
      for (int32_t p = 0; p < 8; ++p) {
        sub_pass_run reference(source), candidate(source);
        ASSERT_TRUE(reference.run(reference_kernel(), p));
        ASSERT_TRUE(candidate.run(GetParam().function(), p));
        EXPECT_TRUE(same_bytes(candidate.output, reference.output))
            << "width " << width << " sub-pass " << p;
        EXPECT_EQ(candidate.deleted(), reference.deleted()) << "width " << width << " sub-pass " << p;
      }
    }
  }
}

TEST_P(KernelTest, WithASemaphoreProgressWaitsForMoreThan10000Pixels) {
  struct progress_case {
    int32_t rows;
    bool semaphore;
    int32_t processed, pending;
  };
  const progress_case cases[] = {
      {100, true, 0, 10000},  // 10000 pending: not above the batch
      {101, true, 10100, 0},  // the 101st row of 100 pixels passes it on
      {100, false, 10000, 0}, {1, false, 100, 0},
  };
  for (const progress_case& c : cases) {
    sub_pass_run run(testsupport::filled(100, c.rows, false));
    Semaphore updater(1, 1);
    run.record.SubPass = 0;
    ASSERT_TRUE(GetParam().function()(&run.record, 0, 0, 0, 0, c.semaphore ? &updater : nullptr));
    EXPECT_EQ(run.processed, c.processed) << c.rows << " rows";
    EXPECT_EQ(run.record.PendingPixels, c.pending) << c.rows << " rows";
  }
}

// A processed cell that a large image has already driven near INT32_MAX
// stops there, whichever kernel reports the rows (by row or by band).
TEST_P(KernelTest, ProcessedCellSaturatesInsteadOfWrapping) {
  for (const bool semaphore : {false, true}) {
    sub_pass_run run(testsupport::random_image(300, 200, 7));
    Semaphore updater(1, 1);
    run.processed = INT32_MAX - 1000;
    run.record.SubPass = 3;
    ASSERT_TRUE(GetParam().function()(&run.record, 0, 0, 0, 0, semaphore ? &updater : nullptr));
    EXPECT_EQ(run.processed, INT32_MAX) << (semaphore ? "with" : "without") << " a semaphore";
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest, ::testing::ValuesIn(testsupport::runnable_kernels()),
                         kernel_name);

// Every kernel but the reference, which it is compared with.
INSTANTIATE_TEST_SUITE_P(Kernels, KernelAgreementTest,
                         ::testing::ValuesIn(testsupport::runnable_kernels(1)), kernel_name);

// UpdateFilterStatus on its own.
struct status_case {
  const char* what;
  bool cell;
  std::optional<int32_t> semaphore_count;  // none: no semaphore
  int32_t calls;                           // of 100 pixels each
  int32_t processed, pending, semaphore_after;
};
const status_case kStatusCases[] = {
    {"no semaphore: every call passes on", true, std::nullopt, 3, 300, 0, -1},
    {"semaphore: 100 calls stay pending", true, 1, 100, 0, 10000, 1},
    {"semaphore: the 101st passes on", true, 1, 101, 10100, 0, 1},
    {"semaphore taken elsewhere: stays pending", true, 0, 101, 0, 10100, 0},
    {"no processed cell", false, 1, 101, 0, 10100, 1},
};

TEST(UpdateFilterStatus, BatchesAndHoldsTheSemaphore) {
  for (const status_case& c : kStatusCases) {
    int32_t cell = 0;
    filtersettings f;
    f.ProcessingPtr = c.cell ? &cell : nullptr;
    std::optional<Semaphore> updater;
    if (c.semaphore_count) updater.emplace(*c.semaphore_count, 1);
    for (int32_t i = 0; i < c.calls; ++i)
      FilterSpace::ImageFilterBase::UpdateFilterStatus(&f, 100, updater ? &*updater : nullptr);
    EXPECT_EQ(cell, c.processed) << c.what;
    EXPECT_EQ(f.PendingPixels, c.pending) << c.what;
    if (updater) {
      // The count is back where it was: a further timed wait tells.
      EXPECT_EQ(updater->Wait(0), c.semaphore_after == 1) << c.what;
    }
  }
}

}  // namespace
