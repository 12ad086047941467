// Whole-row strips: every row in exactly one task, each task writing at its
// own rows of the output and counting into its own slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "ncore/dispatch.h"
#include "ncore/division.h"
#include "ncore/strip_team.h"
#include "ncore_test_util.h"

namespace {

using FilterSpace::filtersettings;
using FilterSpace::Semaphore;
using ncoretest::processor_override;
using ncoretest::record;

// One kernel invocation, kept so that the assertions can run on the test's own thread once the
// strips have ended.
struct call {
  int32_t x, y, w, h, task;
  // Bytes from the start of the caller's output to where this task writes; a strip starting at row
  // y must have y * OutStride here.
  ptrdiff_t out_offset;
  bool semaphore;
  std::thread::id thread;
};

// Guards calls while strips append from several threads; the tests read it without the lock, after
// execute_in_strips has returned.
std::mutex calls_mutex;
std::vector<call> calls;
// Must be set before a run, because recording subtracts it from each task's OutData.
const uint8_t* output_start = nullptr;

bool recording(filtersettings* f, int32_t x, int32_t y, int32_t w, int32_t h, Semaphore* s) {
  std::lock_guard lock(calls_mutex);
  calls.push_back({x, y, w, h, f->TaskIndex, f->OutData - output_start, s != nullptr,
                   std::this_thread::get_id()});
  return true;
}

// The expected strips follow min(processors, pixels / 10000, height), with at least one: 128 x 250
// is 32000 pixels, so 3 strips even with 15 processors.
struct strip_case {
  int32_t width, height, processors, strips;
};

class Strips : public testing::TestWithParam<strip_case> {};

TEST_P(Strips, EveryRowOnceInItsOwnTask) {
  const strip_case& c = GetParam();
  processor_override cores(c.processors);
  auto r = record(c.width, c.height, 1);
  calls.clear();
  output_start = r.settings.OutData;
  ASSERT_TRUE(FilterSpace::execute_in_strips(&r.settings, &recording));
  ASSERT_EQ(int32_t(calls.size()), c.strips);
  // Strips finish in any order; sorted by first row, they can be checked for gaps and overlaps
  // with one running next_row.
  std::sort(calls.begin(), calls.end(), [](const call& a, const call& b) { return a.y < b.y; });
  int32_t next_row = 0;
  std::vector<bool> slot_used(size_t(c.processors), false);
  for (const call& k : calls) {
    EXPECT_EQ(k.x, 0);
    EXPECT_EQ(k.w, c.width);
    EXPECT_EQ(k.y, next_row);
    EXPECT_GE(k.h, 1);
    EXPECT_EQ(k.out_offset, ptrdiff_t(k.y) * r.settings.OutStride);
    // These two bounds are fatal assertions because task indexes slot_used just below.
    ASSERT_GE(k.task, 0);
    ASSERT_LT(k.task, c.processors);
    EXPECT_FALSE(slot_used[size_t(k.task)]) << "slot " << k.task << " used twice";
    slot_used[size_t(k.task)] = true;
    // A lone strip is called without a semaphore; several strips each get one.
    EXPECT_EQ(k.semaphore, c.strips > 1);
    next_row += k.h;
  }
  EXPECT_EQ(next_row, c.height);
  EXPECT_EQ(r.settings.OutData, output_start);  // the caller's record is left alone
  EXPECT_EQ(r.settings.TaskIndex, 0);
}

INSTANTIATE_TEST_SUITE_P(Divisions, Strips,
                         testing::Values(strip_case{1000, 700, 4, 4}, strip_case{1000, 703, 8, 8},
                                         strip_case{100, 100, 8, 1},    // 10000 pixels: 1 task
                                         strip_case{99, 101, 8, 1},     // fewer: one call
                                         strip_case{50000, 3, 8, 3},    // fewer rows than cores
                                         strip_case{128, 250, 15, 3},   // 10000 pixels per task
                                         strip_case{2048, 2048, 1, 1},  // one core
                                         strip_case{2003, 90, 16, 16}));

// Every scheduler splits rows (or bands) the same way: consecutive parts
// that cover all of them and differ in size by at most one.
TEST(SplitRows, ConsecutivePartsOfNearlyEqualSize) {
  struct split_case {
    int32_t count, parts;
  };
  for (const split_case c : {split_case{10, 4}, {700, 4}, {703, 8}, {3, 8}, {1, 1}, {0, 3},
                             {2003, 16}, {INT32_MAX, 7}}) {
    int32_t next = 0;
    // Parts may be empty: 3 rows in 8 parts give sizes 0 and 1, and 0 rows in 3 parts give only
    // zeros.
    int32_t smallest = INT32_MAX, largest = 0;
    for (int32_t k = 0; k < c.parts; ++k) {
      const FilterSpace::row_range r = FilterSpace::split_rows(c.count, c.parts, k);
      EXPECT_EQ(r.begin, next) << c.count << " / " << c.parts << ", part " << k;
      smallest = std::min(smallest, r.end - r.begin);
      largest = std::max(largest, r.end - r.begin);
      next = r.end;
    }
    EXPECT_EQ(next, c.count) << c.count << " / " << c.parts;
    EXPECT_LE(largest - smallest, 1) << c.count << " / " << c.parts;
  }
  // Pins where the larger parts go: bounds at 10 * k / 4 rounded down give sizes 2, 3, 2, 3,
  // whereas larger parts first would make this one 3 to 6.
  EXPECT_EQ(FilterSpace::split_rows(10, 4, 1), (FilterSpace::row_range{2, 5}));
}

// The image has pixels enough for 8 strips, so only NCoreEnabled = 0 accounts for the single call.
TEST(Strips, MultiCoreOffIsOneCallOnTheCallingThread) {
  processor_override cores(8);
  auto r = record(1000, 1000, 1);
  r.settings.NCoreEnabled = 0;
  calls.clear();
  output_start = r.settings.OutData;
  ASSERT_TRUE(FilterSpace::execute_in_strips(&r.settings, &recording));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  EXPECT_FALSE(calls[0].semaphore);
}

bool throwing(filtersettings*, int32_t, int32_t, int32_t, int32_t, Semaphore*) {
  throw std::runtime_error("kernel failed");
}

// An exception leaving a thread's function would end the process, so the failure has to come back
// as false.
TEST(Strips, AKernelThatRaisesOnAWorkerIsAFailure) {
  processor_override cores(4);
  auto r = record(1000, 1000, 1);
  EXPECT_FALSE(FilterSpace::execute_in_strips(&r.settings, &throwing));
}

}  // namespace
