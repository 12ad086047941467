// The team that stays awake for a run's sub-passes: every band once per
// sub-pass, each thread in its own slot, progress and failures passed on,
// and sub-pass after sub-pass on one team without mixing them up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ncore/strip_team.h"
#include "ncore_test_util.h"
#include "plugin/image_filter.h"

namespace {

using FilterSpace::filtersettings;
using FilterSpace::Semaphore;
using FilterSpace::strip_team;
using ncoretest::record;

struct band_call {
  int32_t x, y, w, h, task, sub_pass;
  ptrdiff_t out_offset;
  bool semaphore, progress_cell;
};

std::mutex mutex;
std::vector<band_call> calls;
const uint8_t* output_start = nullptr;

// Records the call, reports its rows, counts one deletion per row.
bool recording(filtersettings* f, int32_t x, int32_t y, int32_t w, int32_t h, Semaphore* s) {
  {
    std::lock_guard lock(mutex);
    calls.push_back({x, y, w, h, f->TaskIndex, f->SubPass, f->OutData - output_start,
                     s != nullptr, f->ProcessingPtr != nullptr});
  }
  for (int32_t r = 0; r < h; ++r) FilterSpace::ImageFilterBase::UpdateFilterStatus(f, w, s);
  f->ChangeCounters[f->TaskIndex] += h;
  return true;
}

struct team_case {
  int32_t width, height, threads, band_rows;
};

class StripTeam : public testing::TestWithParam<team_case> {};

TEST_P(StripTeam, EveryBandOncePerSubPassInItsThreadsSlot) {
  const team_case& c = GetParam();
  auto r = record(c.width, c.height, 1);
  int32_t processed = 0;
  r.settings.ProcessingPtr = &processed;
  output_start = r.settings.OutData;
  strip_team team(c.threads);
  ASSERT_GE(team.size(), 1);
  ASSERT_LE(team.size(), c.threads);
  for (int32_t pass = 0; pass < 20; ++pass) {
    calls.clear();
    processed = 0;
    std::fill(r.counters.begin(), r.counters.end(), 0);
    r.settings.SubPass = pass % 8;
    ASSERT_TRUE(team.run(&r.settings, &recording, c.band_rows));
    std::sort(calls.begin(), calls.end(),
              [](const band_call& a, const band_call& b) { return a.y < b.y; });
    int32_t next_row = 0;
    for (const band_call& k : calls) {
      EXPECT_EQ(k.x, 0);
      EXPECT_EQ(k.w, c.width);
      ASSERT_EQ(k.y, next_row) << "pass " << pass;
      EXPECT_EQ(k.h, std::min(c.band_rows, c.height - k.y));
      EXPECT_EQ(k.out_offset, ptrdiff_t(k.y) * r.settings.OutStride);
      EXPECT_EQ(k.sub_pass, pass % 8) << "a band ran with another sub-pass's record";
      ASSERT_GE(k.task, 0);
      ASSERT_LT(k.task, team.size());
      EXPECT_FALSE(k.semaphore);
      EXPECT_FALSE(k.progress_cell) << "bands report through their thread's batch";
      next_row += k.h;
    }
    ASSERT_EQ(next_row, c.height) << "pass " << pass;
    // Every row reported once, every deletion in a slot below the team size.
    EXPECT_EQ(processed, c.width * c.height) << "pass " << pass;
    int32_t deleted = 0;
    for (size_t i = 0; i < r.counters.size(); ++i) {
      if (int32_t(i) >= team.size()) {
        EXPECT_EQ(r.counters[i], 0) << "slot " << i;
      }
      deleted += r.counters[i];
    }
    EXPECT_EQ(deleted, c.height);
  }
  EXPECT_EQ(r.settings.OutData, output_start);  // the caller's record is left alone
  EXPECT_EQ(r.settings.TaskIndex, 0);
  EXPECT_EQ(r.settings.ProcessingPtr, &processed);
}

INSTANTIATE_TEST_SUITE_P(Teams, StripTeam,
                         testing::Values(team_case{1000, 700, 4, 16},
                                         team_case{333, 17, 8, 16},  // fewer bands than threads
                                         team_case{64, 1, 3, 16},    // one row
                                         team_case{2000, 513, 1, 16},  // the caller alone
                                         team_case{100, 1000, 15, 1},
                                         team_case{4000, 4000, 16, 16}));

// Only the bands asked for run; the rows of the others count as processed.
TEST(StripTeamList, OnlyTheListedBandsRunAndEveryRowIsCounted) {
  auto r = record(1000, 700, 1);  // 44 bands of 16 rows, the last one of 12
  int32_t processed = 0;
  r.settings.ProcessingPtr = &processed;
  output_start = r.settings.OutData;
  strip_team team(4);
  struct list_case {
    std::vector<int32_t> bands;
    int32_t rows;  // of the listed bands
  };
  const list_case cases[] = {{{0, 3, 4, 43}, 16 * 3 + 12}, {{}, 0}, {{7}, 16}};
  for (const list_case& c : cases) {
    calls.clear();
    processed = 0;
    std::fill(r.counters.begin(), r.counters.end(), 0);
    ASSERT_TRUE(team.run(&r.settings, &recording, 16, c.bands));
    std::vector<int32_t> ran;
    for (const band_call& k : calls) ran.push_back(k.y / 16);
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, c.bands);
    EXPECT_EQ(processed, 1000 * 700);
    int32_t deleted = 0;
    for (const int32_t n : r.counters) deleted += n;
    EXPECT_EQ(deleted, c.rows);
  }
}

// A processed cell near INT32_MAX (an iteration over a large image) stops
// there: neither the bands' reports nor the rows of the bands left out wrap it.
TEST(StripTeamList, ProcessedCellSaturatesInsteadOfWrapping) {
  auto r = record(1000, 700, 1);
  int32_t processed = 0;
  r.settings.ProcessingPtr = &processed;
  output_start = r.settings.OutData;
  strip_team team(4);
  const std::vector<std::vector<int32_t>> lists = {{}, {0, 3, 4, 43}};
  for (const auto& bands : lists) {
    processed = INT32_MAX - 1000;
    ASSERT_TRUE(team.run(&r.settings, &recording, 16, bands));
    EXPECT_EQ(processed, INT32_MAX) << bands.size() << " bands listed";
  }
  processed = INT32_MAX - 1000;
  ASSERT_TRUE(team.run(&r.settings, &recording, 16));
  EXPECT_EQ(processed, INT32_MAX) << "every band";
}

bool throw_on_band_two(filtersettings* f, int32_t x, int32_t y, int32_t w, int32_t h,
                       Semaphore* s) {
  if (y == 32) throw std::runtime_error("kernel failed");
  return recording(f, x, y, w, h, s);
}

bool refuse(filtersettings*, int32_t, int32_t, int32_t, int32_t, Semaphore*) { return false; }

TEST(StripTeamFailures, AKernelThatRaisesOrRefusesFailsThatSubPassOnly) {
  auto r = record(500, 400, 1);
  output_start = r.settings.OutData;
  strip_team team(4);
  calls.clear();
  EXPECT_FALSE(team.run(&r.settings, &throw_on_band_two, 16));
  // The other bands still ran: nothing is left half done.
  EXPECT_EQ(calls.size(), 400u / 16 - 1);
  EXPECT_FALSE(team.run(&r.settings, &refuse, 16));
  calls.clear();
  EXPECT_TRUE(team.run(&r.settings, &recording, 16));
  EXPECT_EQ(calls.size(), 400u / 16);
}

// Sub-passes that follow each other at once, from a team whose workers
// may be anywhere between two of them: no band of one sub-pass may run
// with the record of another, and none may be lost.
TEST(StripTeamFailures, ManyShortSubPassesInARow) {
  auto r = record(256, 64, 1);
  output_start = r.settings.OutData;
  strip_team team(8);
  std::atomic<int32_t> rows{0};
  for (int32_t pass = 0; pass < 3000; ++pass) {
    calls.clear();
    r.settings.SubPass = pass % 8;
    ASSERT_TRUE(team.run(&r.settings, &recording, 4));
    int32_t n = 0;
    for (const band_call& k : calls) {
      ASSERT_EQ(k.sub_pass, pass % 8) << "pass " << pass;
      n += k.h;
    }
    ASSERT_EQ(n, 64) << "pass " << pass;
    rows += n;
  }
  EXPECT_EQ(rows.load(), 3000 * 64);
}

}  // namespace

namespace {

// Runs started from several host threads at once share the processors:
// one made while another holds every worker gets its share at once, the
// other gives back at its next round, and the workers of one that ends go
// to the one still running.
TEST(StripTeamSharing, TeamsAliveTogetherShareTheProcessors) {
  ncoretest::processor_override cores(6);
  auto r = record(300, 100, 1);
  output_start = r.settings.OutData;
  const auto every_band_runs = [&](strip_team& team) {
    calls.clear();
    ASSERT_TRUE(team.run(&r.settings, &recording, 16));
    EXPECT_EQ(calls.size(), 7u);
  };
  strip_team first(6);
  every_band_runs(first);
  EXPECT_EQ(first.size(), 6);
  {
    strip_team second(6);
    EXPECT_EQ(second.size(), 3) << "a team made while another runs gets workers at once";
    every_band_runs(first);
    EXPECT_EQ(first.size(), 3) << "the first gives its workers back at its next round";
    every_band_runs(second);
    EXPECT_EQ(second.size(), 3);
  }
  every_band_runs(first);
  EXPECT_EQ(first.size(), 6) << "the workers of a team that ended go to the one still running";
}

// A team that wants few workers leaves the rest to the others.
TEST(StripTeamSharing, WhatATeamDoesNotWantGoesToTheOthers) {
  ncoretest::processor_override cores(8);
  strip_team small(2);
  strip_team large(8);
  EXPECT_EQ(small.size(), 2);
  EXPECT_EQ(large.size(), 6);
}

// The second team gets workers while the first is in the middle of a round:
// a kernel holds the first round until the second has run on its workers.
std::latch first_inside(1), second_done(1);
std::atomic<bool> held{false};
bool holding(filtersettings* f, int32_t, int32_t, int32_t, int32_t h, Semaphore*) {
  if (!held.exchange(true)) {
    first_inside.count_down();
    second_done.wait();
  }
  f->ChangeCounters[f->TaskIndex] += h;
  return true;
}

TEST(StripTeamSharing, ACallThatStartsWhileAnotherRunsGetsWorkers) {
  ncoretest::processor_override cores(4);
  auto held_record = record(300, 100, 1);
  strip_team first(4);
  std::thread host([&] { EXPECT_TRUE(first.run(&held_record.settings, &holding, 16)); });
  first_inside.wait();
  {
    auto r = record(300, 100, 1);
    output_start = r.settings.OutData;
    calls.clear();
    strip_team second(4);
    ASSERT_TRUE(second.run(&r.settings, &recording, 16));
    EXPECT_EQ(calls.size(), 7u);
    EXPECT_GE(second.size(), 2) << "the second call ran on its caller alone";
  }
  second_done.count_down();
  host.join();
}

}  // namespace
