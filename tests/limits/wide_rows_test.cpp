// Images at the limits of the 32-bit fields: rows as wide as a width can be,
// and iterations whose processed count passes INT32_MAX. Every size sum on
// the way must stay exact; the ASan + UBSan run checks that none overflows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/filtersettings.h"
#include "engine/kernel.h"
#include "engine/kernels.h"
#include "plugin/image_filter.h"
#include "support/host_tree.h"
#include "support/kernel_params.h"
#include "support/records.h"
#include "util/processors.h"

namespace FilterSpace {
namespace {

using testsupport::boundary;

// The last width for which (w + 63) / 64 fits in 32 bits, the first for
// which it does not, and the largest width there is.
constexpr int32_t kWidths[] = {2147483584, 2147483585, 2147483647};

int32_t row_bytes(int32_t width) { return static_cast<int32_t>((int64_t{width} + 7) / 8); }

// Objects, background and mixed bytes, from the byte's position.
uint8_t pattern_byte(int64_t i) {
  uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
  h ^= h >> 15;
  return h % 4 == 0 ? 0x00 : h % 4 == 1 ? 0xFF : static_cast<uint8_t>(h >> 8);
}

// One row of `width` pixels: patterned stretches at both ends (the last
// byte's bits past the width included) and in the middle, background
// elsewhere. A single row loses nothing in any sub-pass (every element
// needs an object pixel above or below the centre), so whatever thins it
// must give it back bit for bit.
class wide_row {
 public:
  static constexpr int64_t kPatterned = 4096;  // bytes at each stretch

  explicit wide_row(int32_t width)
      : width_(width), bytes_(row_bytes(width)), data_(new uint8_t[size_t(bytes_)]) {
    std::memset(data_.get(), 0xFF, size_t(bytes_));
    for (const int64_t start : starts())
      for (int64_t i = start; i < start + kPatterned; ++i) data_[size_t(i)] = pattern_byte(i);
  }

  int32_t width() const { return width_; }
  int32_t bytes() const { return bytes_; }
  uint8_t* data() { return data_.get(); }

  // Whether `row` (bytes from byte `from` of this row on) holds what this
  // row was made with; else the first pixel that differs.
  ::testing::AssertionResult same_as_made(const uint8_t* row, int64_t from = 0) const {
    static const std::vector<uint8_t> background(1 << 16, 0xFF);
    int64_t i = from;
    const auto mismatch = [&](int64_t at) {
      const uint8_t expected = expected_byte(at);
      const uint8_t got = row[at - from];
      int32_t bit = 0;
      while (((expected ^ got) & (0x80 >> bit)) == 0) ++bit;
      return ::testing::AssertionFailure()
             << "pixel " << 8 * at + bit << " differs (byte " << int(got) << ", expected "
             << int(expected) << ")";
    };
    while (i < bytes_) {
      const int64_t next = next_stretch(i);
      if (i < next) {  // background up to the next stretch
        const int64_t n = std::min<int64_t>(next - i, int64_t(background.size()));
        if (std::memcmp(row + (i - from), background.data(), size_t(n)) != 0) {
          for (int64_t j = i;; ++j)
            if (row[j - from] != 0xFF) return mismatch(j);
        }
        i += n;
        continue;
      }
      for (const int64_t end = std::min<int64_t>(i + kPatterned, bytes_); i < end; ++i)
        if (row[i - from] != expected_byte(i)) return mismatch(i);
    }
    return ::testing::AssertionSuccess();
  }

 private:
  std::vector<int64_t> starts() const { return {0, bytes_ / 2, bytes_ - kPatterned}; }
  bool patterned(int64_t i) const {
    for (const int64_t s : starts())
      if (i >= s && i < s + kPatterned) return true;
    return false;
  }
  uint8_t expected_byte(int64_t i) const { return patterned(i) ? pattern_byte(i) : 0xFF; }
  // The start of the stretch holding byte i, or of the next one (or the end).
  int64_t next_stretch(int64_t i) const {
    for (const int64_t s : starts())
      if (i < s + kPatterned) return std::max(i, s);
    return bytes_;
  }

  int32_t width_;
  int32_t bytes_;
  std::unique_ptr<uint8_t[]> data_;
};

// Puts the kernel choice and the processor count back after each test.
class LimitsTest {
 protected:
  ~LimitsTest() {
    force_kernel("");
    set_processor_count_for_testing(0);
  }
};

// ---- Whole runs through the driver ------------------------------------------

// The tables below leave out the kernels this processor cannot run; this
// is where a run says so.
TEST(WideRowKernels, EveryKernelIsTestedHere) {
  const std::string missing = testsupport::kernels_not_run_here();
  if (!missing.empty()) GTEST_SKIP() << missing;
}

struct run_case {
  int32_t width;
  const char* kernel;
  bool multi_core;
};
void PrintTo(const run_case& c, std::ostream* os) {
  *os << c.width << " x 1, " << c.kernel << (c.multi_core ? ", several cores" : ", one core");
}

std::vector<run_case> run_cases() {
  // The word-parallel kernels only: the reference decides pixel by pixel,
  // some 2^34 decisions per iteration at these widths, minutes under the
  // sanitizers. It meets the same widths below, on the rows' right ends.
  std::vector<run_case> cases;
  for (const int32_t width : kWidths)
    for (const Kernel& kernel : testsupport::runnable_kernels(1))
      for (const bool multi_core : {false, true})
        cases.push_back({width, kernel.name(), multi_core});
  return cases;
}

class WideRowRun : public LimitsTest, public ::testing::TestWithParam<run_case> {};

TEST_P(WideRowRun, ComesBackUnchangedWithItsCounts) {
  const run_case& c = GetParam();
  ASSERT_TRUE(force_kernel(c.kernel));
  set_processor_count_for_testing(c.multi_core ? 4 : 1);
  wide_row row(c.width);
  testsupport::host_cells cells;
  testsupport::host_run run;
  run.input = {c.width, 1, row.bytes(), row.data()};
  run.output = run.input;  // in place: two buffers of 256 MiB rather than three
  run.processed = &cells.processed;
  run.total = &cells.total;
  run.abort = &cells.abort;
  run.ncore_enabled = c.multi_core ? 1 : 0;
  EXPECT_TRUE(testsupport::execute(run, boundary::cpp));
  EXPECT_TRUE(row.same_as_made(row.data()));
  EXPECT_EQ(cells.total, c.width);
  EXPECT_EQ(cells.processed, c.width);
}

INSTANTIATE_TEST_SUITE_P(Widths, WideRowRun, ::testing::ValuesIn(run_cases()),
                         [](const auto& info) {
                           return "w" + std::to_string(info.param.width) + "_" +
                                  info.param.kernel +
                                  (info.param.multi_core ? "_multi_core" : "_single_core");
                         });

// ---- One sub-pass through the block-and-band division -------------------------

struct box_case {
  int32_t width;
  const char* kernel;
};
void PrintTo(const box_case& c, std::ostream* os) { *os << c.width << " x 1, " << c.kernel; }

std::vector<box_case> box_cases() {
  // The division hands rectangles near the row's end to any kernel; the
  // word-parallel ones go through it here, for the reason above.
  std::vector<box_case> cases;
  for (const int32_t width : kWidths)
    for (const Kernel& kernel : testsupport::runnable_kernels(1)) cases.push_back({width, kernel.name()});
  return cases;
}

class WideRowDivided : public LimitsTest, public ::testing::TestWithParam<box_case> {};

TEST_P(WideRowDivided, EveryBlockAndBandLandsInPlace) {
  const box_case& c = GetParam();
  const Kernel* kernel = find_kernel(c.kernel);
  set_processor_count_for_testing(4);
  wide_row row(c.width);
  std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(row.bytes())]);
  std::memset(out.get(), 0x55, size_t(row.bytes()));
  std::vector<int32_t> counters(16, 0);
  int32_t processed = 0;
  filtersettings f = testsupport::record_of(c.width, 1)
                         .in(row.data(), row.bytes())
                         .out(out.get(), row.bytes())
                         .one_bit()
                         .multi_core()
                         .cells(&processed)
                         .counters(counters.data())
                         .sub_pass(6);
  EXPECT_TRUE(ImageFilterBase::ExecuteFilterBox(&f, kernel->function()));
  EXPECT_TRUE(row.same_as_made(out.get()));
  for (const int32_t n : counters) EXPECT_EQ(n, 0);
  // Reports below a batch stay with their task; none may wrap the cell.
  EXPECT_GE(processed, 0);
  EXPECT_LE(processed, c.width);
}

INSTANTIATE_TEST_SUITE_P(Widths, WideRowDivided, ::testing::ValuesIn(box_cases()),
                         [](const auto& info) {
                           return "w" + std::to_string(info.param.width) + "_" +
                                  info.param.kernel;
                         });

// ---- Every kernel on the right end of the row --------------------------------

class WideRowEnd : public LimitsTest, public ::testing::TestWithParam<int32_t> {};

TEST_P(WideRowEnd, EveryKernelCopiesTheLastPixels) {
  const int32_t width = GetParam();
  wide_row row(width);
  // The last few thousand pixels from a whole byte on: the positions where
  // x + 64 and the rounded-up sums pass INT32_MAX.
  const int32_t x0 = (width - 3000) / 8 * 8;
  const int32_t w = width - x0;
  const int32_t bytes = row_bytes(w);
  for (const Kernel& k : all_kernels()) {
    if (!k.supported()) continue;
    for (const int32_t sw : {0, w, INT32_MAX}) {  // to the edge, exactly, beyond it
      std::vector<uint8_t> out(size_t(bytes), 0x55);
      int32_t counter = 0;
      int32_t processed = 0;
      filtersettings f = testsupport::record_of(width, 1)
                             .in(row.data(), row.bytes())
                             .out(out.data(), bytes)
                             .cells(&processed)
                             .counters(&counter);
      for (int32_t p = 0; p < 8; ++p) {
        f.SubPass = p;
        processed = 0;
        ASSERT_TRUE(k.function()(&f, x0, 0, sw, 0, nullptr)) << k.name();
        EXPECT_TRUE(row.same_as_made(out.data(), x0 / 8))
            << k.name() << ", sub-pass " << p << ", width " << sw;
        EXPECT_EQ(processed, w) << k.name() << ", sub-pass " << p;
      }
      EXPECT_EQ(counter, 0) << k.name();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, WideRowEnd, ::testing::ValuesIn(kWidths),
                         [](const auto& info) { return "w" + std::to_string(info.param); });

// ---- The processed cell past INT32_MAX -----------------------------------------

// 20000 x 20000 pixels: each iteration's count passes INT32_MAX in its sixth
// sub-pass. A host polling the cell must never see it negative, nor falling
// until the run sets it to the total at the end.
class ProcessedPastTheLimit : public LimitsTest, public ::testing::TestWithParam<bool> {};

TEST_P(ProcessedPastTheLimit, NeverNegativeNorFallingWithinTheIteration) {
  const bool multi_core = GetParam();
  set_processor_count_for_testing(multi_core ? 4 : 1);
  const int32_t side = 20000, stride = side / 8;
  std::vector<uint8_t> pixels(size_t(stride) * side);
  std::mt19937 rng(11);
  for (size_t i = 0; i + 4 <= pixels.size(); i += 4) {
    const uint32_t v = rng();
    std::memcpy(&pixels[i], &v, 4);
  }
  testsupport::host_cells cells;
  testsupport::host_run run;
  run.input = {side, side, stride, pixels.data()};
  run.output = run.input;
  run.processed = &cells.processed;
  run.total = &cells.total;
  run.abort = &cells.abort;
  run.ncore_enabled = multi_core ? 1 : 0;
  run.iterations_limit = 1;  // one iteration: the cell only climbs until the end

  std::atomic<bool> done{false};
  std::vector<int32_t> seen;  // each value the cell moved to
  std::thread poller([&] {
    std::atomic_ref<int32_t> cell(cells.processed);
    int32_t last = cell.load();
    seen.push_back(last);
    while (!done.load()) {
      const int32_t v = cell.load();
      if (v != last) seen.push_back(last = v);
    }
    if (const int32_t v = cell.load(); v != last) seen.push_back(v);
  });
  const bool ok = testsupport::execute(run, boundary::cpp);
  done = true;
  poller.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(cells.total, side * side);
  EXPECT_EQ(cells.processed, side * side);
  ASSERT_FALSE(seen.empty());
  // The last move may go down: the end of the run sets the total.
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] < 0 || (i + 2 < seen.size() && seen[i] > seen[i + 1])) {
      ADD_FAILURE() << "the cell moved from " << seen[i] << " to "
                    << (i + 1 < seen.size() ? std::to_string(seen[i + 1]) : "nothing")
                    << " (move " << i << " of " << seen.size() << ")";
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cores, ProcessedPastTheLimit, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "multi_core" : "single_core";
                         });

}  // namespace
}  // namespace FilterSpace
