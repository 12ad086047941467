// The dispatcher with kernels of its own: a recording kernel that notes
// every call (rectangle, thread, task copy, phase order), and an inverting
// kernel whose result shows where every task's output landed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ncore/ncore_test_util.h"
#include "ncore/tasks.h"
#include "plugin/image_filter.h"
#include "util/semaphore.h"

namespace FilterSpace {
namespace {

using ncoretest::processor_override;
using ncoretest::record;

struct call {
  task_rect rect;
  bool on_caller = false;
  bool with_semaphore = false;
  Semaphore* semaphore = nullptr;
  int32_t task_index = 0;
  int32_t out_stride = 0;
  int32_t execution_size = 0;
  const uint8_t* out_data = nullptr;
  const filtersettings* record = nullptr;
  int start = 0;  // sequence numbers: a phase's calls all end before the next one's start
  int end = 0;
};

// State of the recording kernel; a kernel is a plain function pointer, so it
// lives here, reset by the fixture.
struct recorder_state {
  std::mutex mutex;
  std::vector<call> calls;
  std::thread::id caller;
  std::atomic<int> sequence{0};
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  bool result = true;
  task_rect throw_on{-1, -1, -1, -1};
} rec;

bool recording_kernel(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                      Semaphore* updater) {
  call c;
  c.start = rec.sequence.fetch_add(1);
  const int now = rec.running.fetch_add(1) + 1;
  int seen = rec.most_running.load();
  while (now > seen && !rec.most_running.compare_exchange_weak(seen, now)) {
  }
  c.rect = {sx, sy, sw, sh};
  c.on_caller = std::this_thread::get_id() == rec.caller;
  c.with_semaphore = updater != nullptr;
  c.semaphore = updater;
  c.task_index = f->TaskIndex;
  c.out_stride = f->OutStride;
  c.execution_size = f->ExecutionSize;
  c.out_data = f->OutData;
  c.record = f;
  // Give the other workers of the phase a chance to overlap with this one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  rec.running.fetch_sub(1);
  c.end = rec.sequence.fetch_add(1);
  {
    std::lock_guard lock(rec.mutex);
    rec.calls.push_back(c);
  }
  if (c.rect == rec.throw_on) throw std::runtime_error("kernel failure");
  return rec.result;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    rec.calls.clear();
    rec.caller = std::this_thread::get_id();
    rec.sequence = 0;
    rec.running = 0;
    rec.most_running = 0;
    rec.result = true;
    rec.throw_on = {-1, -1, -1, -1};
  }

  static std::vector<task_rect> sorted(std::vector<task_rect> r) {
    std::sort(r.begin(), r.end(), [](const task_rect& a, const task_rect& b) {
      return std::tie(a.y, a.x) < std::tie(b.y, b.x);
    });
    return r;
  }

  // The calls grouped by the phase whose rectangles they ran on. Each phase
  // must have run exactly its rectangles, and all its calls must have ended
  // before any call of the next phase started.
  static std::vector<std::vector<call>> phases(
      const std::vector<std::vector<task_rect>>& expected) {
    std::vector<std::vector<call>> grouped(expected.size());
    for (const call& c : rec.calls) {
      size_t k = 0;
      while (k < expected.size() &&
             std::find(expected[k].begin(), expected[k].end(), c.rect) == expected[k].end())
        ++k;
      if (k == expected.size())
        ADD_FAILURE() << "unexpected rectangle " << ::testing::PrintToString(c.rect);
      else
        grouped[k].push_back(c);
    }
    for (size_t k = 0; k < expected.size(); ++k) {
      std::vector<task_rect> ran;
      for (const call& c : grouped[k]) ran.push_back(c.rect);
      EXPECT_EQ(sorted(ran), sorted(expected[k])) << "phase " << k;
      if (k + 1 == expected.size()) continue;
      for (const call& before : grouped[k])
        for (const call& after : grouped[k + 1]) {
          EXPECT_LT(before.end, after.start) << "phase " << k << " overlaps the next";
        }
    }
    return grouped;
  }
};

// One call on the calling thread, whole image, no semaphore, its result returned.
void expect_single_call(int32_t w, int32_t h) {
  ASSERT_EQ(rec.calls.size(), 1u);
  const call& c = rec.calls[0];
  EXPECT_TRUE(c.on_caller);
  EXPECT_FALSE(c.with_semaphore);
  EXPECT_EQ(c.rect, (task_rect{0, 0, w, h}));
}

// Records the division does not take are one call on the calling thread,
// on the caller's own record, whose result is the dispatcher's.
TEST_F(Dispatch, UndividedRecordsAreOneDirectCall) {
  struct direct_case {
    const char* what;
    int32_t processors, width, height;
    int32_t ncore = 1, out_pixel_size = 1;
    bool kernel_result = true;
    bool block_too = false;  // ExecuteFilterBlock gives the same
  };
  const direct_case cases[] = {
      {"fewer than 10000 pixels", 8, 99, 101, 1, 1, false, true},
      {"multi-core disabled", 8, 1000, 700, 0},
      {"one block in box mode", 1, 1000, 700, 1, 1, false},
      // Narrower than one alignment unit: no division can run.
      {"no runnable division", 2, 5, 4000},
      // Pixel sizes the division cannot align on never reach it.
      {"no output pixel size", 4, 1000, 700, 1, 0},
  };
  for (const direct_case& c : cases) {
    SCOPED_TRACE(c.what);
    processor_override cpus(c.processors);
    auto f = record(c.width, c.height, 1);
    f.settings.NCoreEnabled = c.ncore;
    f.settings.OutPixelSize = c.out_pixel_size;
    rec.result = c.kernel_result;
    rec.calls.clear();
    EXPECT_EQ(ImageFilterBase::ExecuteFilterBox(&f.settings, recording_kernel), c.kernel_result);
    expect_single_call(c.width, c.height);
    if (!rec.calls.empty()) {
      EXPECT_EQ(rec.calls[0].record, &f.settings);
    }
    if (!c.block_too) continue;
    rec.calls.clear();
    EXPECT_EQ(ImageFilterBase::ExecuteFilterBlock(&f.settings, recording_kernel), c.kernel_result);
    expect_single_call(c.width, c.height);
  }
}

TEST_F(Dispatch, BoxOnFourCoresRunsColumnBandsThenBlocks) {
  processor_override cpus(4);
  auto f = record(1000, 700, 1);
  EXPECT_TRUE(ImageFilterBase::ExecuteFilterBox(&f.settings, recording_kernel));
  EXPECT_EQ(rec.calls.size(), 7u);
  auto p = phases({{{240, 0, 8, 700}, {488, 0, 8, 700}, {736, 0, 8, 700}},
                   {{0, 0, 240, 700}, {248, 0, 240, 700}, {496, 0, 240, 700}, {744, 0, 256, 700}}});
  std::vector<int32_t> slots;
  for (const call& c : p[0]) {
    EXPECT_EQ(c.out_stride, 3);  // the column band buffer's rows
    slots.push_back(c.task_index);
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<int32_t>{0, 1, 2}));
  for (const call& c : p[1]) {
    EXPECT_EQ(c.out_data, f.settings.OutData + c.rect.x / 8);
    EXPECT_EQ(c.task_index, c.rect.x / 248);
  }
  for (const call& c : rec.calls) {
    EXPECT_FALSE(c.on_caller);
    EXPECT_NE(c.record, &f.settings);
    EXPECT_EQ(c.semaphore, rec.calls[0].semaphore);  // one progress semaphore per call
    EXPECT_NE(c.semaphore, nullptr);
  }
  EXPECT_LE(rec.most_running.load(), 4);
}

TEST_F(Dispatch, BoxOnTwoCoresRunsOneRowBandThenTwoBlocks) {
  processor_override cpus(2);
  auto f = record(328, 62, 1);
  EXPECT_TRUE(ImageFilterBase::ExecuteFilterBox(&f.settings, recording_kernel));
  EXPECT_EQ(rec.calls.size(), 3u);
  phases({{{0, 30, 328, 1}}, {{0, 0, 328, 30}, {0, 31, 328, 31}}});
  for (const call& c : rec.calls) EXPECT_FALSE(c.on_caller);
}

TEST_F(Dispatch, ExecutionSizeZeroRunsBlockModeAndIsRestored) {
  processor_override cpus(4);
  auto f = record(1000, 700, 0);
  EXPECT_TRUE(ImageFilterBase::ExecuteFilterBox(&f.settings, recording_kernel));
  EXPECT_EQ(f.settings.ExecutionSize, 0);
  EXPECT_EQ(rec.calls.size(), 4u);
  auto p = phases({{{0, 0, 248, 700}, {248, 0, 248, 700}, {496, 0, 248, 700}, {744, 0, 256, 700}}});
  for (const call& c : p[0]) EXPECT_EQ(c.execution_size, 1);
}

TEST_F(Dispatch, KernelFailuresOnWorkersAreDropped) {
  processor_override cpus(4);
  auto f = record(1000, 700, 1);
  rec.result = false;
  EXPECT_TRUE(ImageFilterBase::ExecuteFilterBox(&f.settings, recording_kernel));
  EXPECT_EQ(rec.calls.size(), 7u);
}

TEST_F(Dispatch, BlockModeRunsEvenOneBlockOnAWorker) {
  processor_override cpus(1);
  auto f = record(1000, 700, 1);
  rec.result = false;
  EXPECT_TRUE(ImageFilterBase::ExecuteFilterBlock(&f.settings, recording_kernel));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_FALSE(rec.calls[0].on_caller);
  EXPECT_EQ(rec.calls[0].rect, (task_rect{0, 0, 1000, 700}));
}

// The dispatcher never reads the abort cell: every phase still runs.
TEST_F(Dispatch, AbortRaisedBeforeTheCallStillRunsEveryPhase) {
  processor_override cpus(2);
  auto f = record(328, 62, 1);
  int32_t abort = 1;
  f.settings.KillSignal = &abort;
  EXPECT_TRUE(ImageFilterBase::ExecuteFilterBox(&f.settings, recording_kernel));
  EXPECT_EQ(rec.calls.size(), 3u);
  phases({{{0, 30, 328, 1}}, {{0, 0, 328, 30}, {0, 31, 328, 31}}});
  EXPECT_EQ(abort, 1);
}

// A kernel that raises on a worker still releases its completion: the
// dispatcher does not hang, runs the remaining phases and reports failure.
TEST_F(Dispatch, KernelThatRaisesOnAWorkerIsReportedAsFailure) {
  processor_override cpus(4);
  auto f = record(1000, 700, 1);
  rec.throw_on = {488, 0, 8, 700};  // a column band
  EXPECT_FALSE(ImageFilterBase::ExecuteFilterBox(&f.settings, recording_kernel));
  EXPECT_EQ(rec.calls.size(), 7u);
  rec.calls.clear();
  f.settings.ExecutionSize = 0;
  rec.throw_on = {744, 0, 256, 700};
  EXPECT_FALSE(ImageFilterBase::ExecuteFilterBox(&f.settings, recording_kernel));
  EXPECT_EQ(rec.calls.size(), 4u);
  EXPECT_EQ(f.settings.ExecutionSize, 0);
}

// On the calling thread the kernel's exception reaches the caller.
TEST_F(Dispatch, KernelThatRaisesOnTheCallingThreadPropagates) {
  processor_override cpus(1);
  auto f = record(1000, 700, 1);
  rec.throw_on = {0, 0, 1000, 700};
  EXPECT_THROW(ImageFilterBase::ExecuteFilterBox(&f.settings, recording_kernel),
               std::runtime_error);
}

// An inverting kernel with the real kernel's output layout: it writes row r
// of its rectangle at OutData + r * OutStride, bit i for pixel x0 + i (the
// bits after the width in the last byte copied from the input), and counts
// every pixel it handled into its change-counter slot.
bool inverting_kernel(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                      Semaphore*) {
  const int32_t x0 = std::clamp(sx, 0, f->Width - 1), y0 = std::clamp(sy, 0, f->Height - 1);
  const int32_t w = std::min(sw < 1 ? f->Width - x0 : sw, f->Width - x0);
  const int32_t h = std::min(sh < 1 ? f->Height - y0 : sh, f->Height - y0);
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* in = f->InData + ptrdiff_t(y0 + r) * f->InStride + x0 / 8;
    uint8_t* out = f->OutData + ptrdiff_t(r) * f->OutStride;
    std::memcpy(out, in, size_t(w + 7) / 8);
    for (int32_t i = 0; i < w; ++i) out[i / 8] ^= uint8_t(0x80u >> (i % 8));
  }
  f->ChangeCounters[f->TaskIndex] += w * h;
  return true;
}

struct invert_case {
  std::string name;
  int32_t width, height, stride, execution_size, processors;
};

void PrintTo(const invert_case& c, std::ostream* os) { *os << c.name; }

class InvertingDispatch : public ::testing::TestWithParam<invert_case> {};

TEST_P(InvertingDispatch, EveryPixelLandsInItsPlace) {
  const invert_case& c = GetParam();
  processor_override cpus(c.processors);
  auto f = record(c.width, c.height, c.execution_size, 1, 1, c.stride);
  // A pattern that differs from byte to byte and row to row.
  for (size_t k = 0; k < f.in.size(); ++k) f.in[k] = uint8_t(k * 37 + k / 13);
  ASSERT_TRUE(ImageFilterBase::ExecuteFilterBox(&f.settings, inverting_kernel));

  int64_t differing = 0, first_x = -1, first_y = -1;
  for (int32_t y = 0; y < c.height; ++y)
    for (int32_t x = 0; x < c.width; ++x) {
      const size_t byte = size_t(y) * size_t(f.settings.OutStride) + size_t(x / 8);
      const int bit = 7 - x % 8;
      if (((f.in[byte] >> bit) & 1) == ((f.out[byte] >> bit) & 1)) {
        if (differing++ == 0) first_x = x, first_y = y;
      }
    }
  EXPECT_EQ(differing, 0) << "pixels not inverted; first at (" << first_x << ", " << first_y
                          << ")";
  int64_t counted = 0;
  for (int32_t n : f.counters) counted += n;
  // Where a row band crosses a column band a pixel is computed twice.
  int64_t crossings = 0;
  if (c.execution_size >= 1) {
    MultiThreadTaskVariables d(&f.settings, true);
    crossings = int64_t(d.rows - 1) * (d.cols - 1) * d.band_height * d.band_width;
  }
  EXPECT_EQ(counted, int64_t(c.width) * c.height + crossings);
}

const invert_case kInvertCases[] = {
    {"box_1000x700_p4", 1000, 700, 0, 1, 4},
    {"box_328x62_p2", 328, 62, 0, 1, 2},
    {"box_24x3335_p8", 24, 3335, 0, 1, 8},
    {"box_odd_stride_p4", 203, 1000, 29, 1, 4},
    {"box_e3_2x2", 40, 2000, 0, 3, 4},
    {"block_e0_1000x700_p4", 1000, 700, 0, 0, 4},
    {"block_e0_odd_width_p6", 333, 611, 43, 0, 6},
    {"box_odd_width_p16", 1003, 1601, 131, 1, 16},
};

INSTANTIATE_TEST_SUITE_P(Cases, InvertingDispatch, ::testing::ValuesIn(kInvertCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace FilterSpace
