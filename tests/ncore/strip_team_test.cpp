// The team that meets once per round of iterations: every row once per
// step whatever the threads, failures passed on, rounds after each other
// without mixing them up, the processors shared by teams alive at once, and
// the search that stops at the first change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ncore/strip_team.h"
#include "ncore_test_util.h"
#include "util/cpu_load.h"

namespace {

using FilterSpace::filtersettings;
using FilterSpace::Semaphore;
using FilterSpace::strip_team;
using ncoretest::record;

// Rows each step handled, per step of the round from the record's Step.
std::mutex mutex;
std::vector<std::vector<int32_t>> rows_at_step;
int32_t first_step = 0;

bool recording(filtersettings* f, int32_t, int32_t y, int32_t w, int32_t h, Semaphore*) {
  {
    std::lock_guard lock(mutex);
    for (int32_t row = y; row < y + h; ++row)
      ++rows_at_step[size_t(f->Step - first_step)][size_t(row)];
  }
  f->PendingPixels += int64_t{w} * h;
  f->ChangeCounters[f->TaskIndex] += h;
  return true;
}

// One round of `iterations` over every band of `rows` rows of the record's
// image, on `team`; whether it succeeded.
bool round_of(strip_team& team, ncoretest::owned_record& r, int32_t band_rows,
              FilterSpace::KernelFunction kernel, int32_t iterations = 1) {
  filtersettings& f = r.settings;
  first_step = f.Step;
  rows_at_step.assign(size_t(8 * iterations), std::vector<int32_t>(size_t(f.Height), 0));
  std::vector<int32_t> bands;
  for (int32_t b = 0; b * band_rows < f.Height; ++b) bands.push_back(b);
  std::vector<strip_team::step_buffers> buffers(size_t(8 * iterations));
  for (size_t k = 0; k < buffers.size(); ++k)
    buffers[k] = {k % 2 == 0 ? r.in.data() : r.out.data(), f.OutStride,
                  k % 2 == 0 ? r.out.data() : r.in.data()};
  return team.run_iterations(&f, kernel, buffers, band_rows, bands);
}

void expect_every_row_once_per_step() {
  for (size_t k = 0; k < rows_at_step.size(); ++k)
    for (size_t row = 0; row < rows_at_step[k].size(); ++row)
      ASSERT_EQ(rows_at_step[k][row], 1) << "step " << k << ", row " << row;
}

struct team_case {
  int32_t width, height, threads, band_rows, iterations;
};

class StripTeam : public testing::TestWithParam<team_case> {};

TEST_P(StripTeam, EveryRowOncePerStepAndEveryDeletionCounted) {
  const team_case c = GetParam();
  ncoretest::processor_override cores(c.threads);
  auto r = record(c.width, c.height, 1);
  r.counters.assign(size_t(c.threads), 0);
  r.settings.ChangeCounters = r.counters.data();
  int32_t cell = 0;
  r.settings.ProcessingPtr = &cell;
  strip_team team(c.threads);
  ASSERT_TRUE(round_of(team, r, c.band_rows, &recording, c.iterations));
  expect_every_row_once_per_step();
  int64_t deleted = 0;
  for (const int32_t n : r.counters) deleted += n;
  EXPECT_EQ(deleted, int64_t{8} * c.iterations * c.height);
  EXPECT_EQ(cell, 8 * c.width * c.height);
}

INSTANTIATE_TEST_SUITE_P(Teams, StripTeam,
                         testing::Values(team_case{300, 100, 4, 16, 1},
                                         team_case{300, 100, 4, 16, 4},
                                         team_case{64, 7, 8, 16, 2},    // one short band
                                         team_case{100, 33, 16, 1, 1},  // more threads than pairs
                                         team_case{500, 400, 3, 16, 2},
                                         team_case{70, 1000, 1, 16, 1}));  // the caller alone

bool throw_on_row_32(filtersettings* f, int32_t x, int32_t y, int32_t w, int32_t h, Semaphore* s) {
  if (y <= 32 && 32 < y + h && f->Step == first_step) throw std::runtime_error("band");
  return recording(f, x, y, w, h, s);
}

bool refuse(filtersettings*, int32_t, int32_t, int32_t, int32_t, Semaphore*) { return false; }

TEST(StripTeamFailures, AKernelThatRaisesOrRefusesFailsThatRoundOnly) {
  ncoretest::processor_override cores(4);
  auto r = record(500, 400, 1);
  strip_team team(4);
  EXPECT_FALSE(round_of(team, r, 16, &throw_on_row_32));
  // Every step of every band still ran: nothing is left half done.
  for (size_t k = 1; k < 8; ++k) EXPECT_EQ(rows_at_step[k][32], 1);
  EXPECT_FALSE(round_of(team, r, 16, &refuse));
  EXPECT_TRUE(round_of(team, r, 16, &recording));
  expect_every_row_once_per_step();
}

// Rounds that follow each other at once, from a team whose workers may be
// anywhere between two of them: no band of one round may run with the
// record of another, and none may be lost.
TEST(StripTeamFailures, ManyShortRoundsInARow) {
  ncoretest::processor_override cores(8);
  auto r = record(256, 64, 1);
  strip_team team(8);
  for (int32_t round = 0; round < 1000; ++round) {
    r.settings.Step = 8 * round;
    ASSERT_TRUE(round_of(team, r, 4, &recording));
    expect_every_row_once_per_step();
  }
}

// Runs started from several host threads at once share the processors:
// one made while another holds every worker gets its share at once, the
// other gives back at its next round, and the workers of one that ends go
// to the one still running.
TEST(StripTeamSharing, TeamsAliveTogetherShareTheProcessors) {
  ncoretest::processor_override cores(6);
  auto r = record(300, 100, 1);
  const auto every_row_runs = [&](strip_team& team) {
    ASSERT_TRUE(round_of(team, r, 16, &recording));
    expect_every_row_once_per_step();
  };
  strip_team first(6);
  every_row_runs(first);
  EXPECT_EQ(first.size(), 6);
  {
    strip_team second(6);
    EXPECT_EQ(second.size(), 3) << "a team made while another runs gets workers at once";
    every_row_runs(first);
    EXPECT_EQ(first.size(), 3) << "the first gives its workers back at its next round";
    every_row_runs(second);
    EXPECT_EQ(second.size(), 3);
  }
  every_row_runs(first);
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

// Processors other work takes are left to it, at the next round: the
// teams share what is left, and get the rest back when it is free again.
TEST(StripTeamSharing, ProcessorsOtherWorkTakesAreLeftToIt) {
  ncoretest::processor_override cores(8);
  struct free_guard {
    ~free_guard() { FilterSpace::set_processors_free_for_testing(0); }
  } restore;
  auto r = record(300, 100, 1);
  const auto every_row_runs = [&](strip_team& team) {
    ASSERT_TRUE(round_of(team, r, 16, &recording));
    expect_every_row_once_per_step();
  };
  strip_team first(8);
  EXPECT_EQ(first.size(), 8);
  FilterSpace::set_processors_free_for_testing(3);
  every_row_runs(first);
  EXPECT_EQ(first.size(), 3);
  FilterSpace::set_processors_free_for_testing(5);
  {
    strip_team second(8);
    EXPECT_EQ(second.size(), 2) << "5 processors: one for each caller, the other 3 shared";
    every_row_runs(second);
    every_row_runs(first);
    EXPECT_EQ(first.size(), 2);
  }
  FilterSpace::set_processors_free_for_testing(20);  // never above the process's count
  every_row_runs(first);
  EXPECT_EQ(first.size(), 8);
}

// A thread count the environment asks for is used as asked, whatever the
// estimate of other work says.
TEST(StripTeamSharing, ACountAskedForIsNotLeftToOtherWork) {
  ncoretest::processor_override cores(8);
  struct guard {
    ~guard() {
      FilterSpace::set_processors_free_for_testing(0);
      unsetenv("THINNING_NUM_THREADS");
    }
  } restore;
  FilterSpace::set_processors_free_for_testing(3);
  setenv("THINNING_NUM_THREADS", "8", 1);
  auto r = record(300, 100, 1);
  strip_team team(8);
  ASSERT_TRUE(round_of(team, r, 16, &recording));
  expect_every_row_once_per_step();
  EXPECT_EQ(team.size(), 8);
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
  std::thread host([&] {
    std::vector<int32_t> bands{0, 1, 2, 3, 4, 5, 6};
    std::vector<strip_team::step_buffers> buffers(8);
    for (size_t k = 0; k < 8; ++k)
      buffers[k] = {k % 2 == 0 ? held_record.in.data() : held_record.out.data(),
                    held_record.settings.OutStride,
                    k % 2 == 0 ? held_record.out.data() : held_record.in.data()};
    EXPECT_TRUE(first.run_iterations(&held_record.settings, &holding, buffers, 16, bands));
  });
  first_inside.wait();
  {
    auto r = record(300, 100, 1);
    strip_team second(4);
    ASSERT_TRUE(round_of(second, r, 16, &recording));
    expect_every_row_once_per_step();
    EXPECT_GE(second.size(), 2) << "the second call ran on its caller alone";
  }
  second_done.count_down();
  host.join();
}

}  // namespace

// The search: true exactly when a listed band holds the change, each band
// looked at once at most, and when nothing changes every listed band (and
// only those) copied to the buffer asked for.
std::vector<int32_t> checks_of_row;  // under `mutex`
int32_t changed_row = -1;            // the row the stand-in check finds a change in
int32_t raising_row = -1;            // a row whose check raises

bool stand_in_check(const filtersettings*, int32_t y, int32_t rows) {
  std::lock_guard lock(mutex);
  for (int32_t row = y; row < y + rows; ++row) ++checks_of_row[size_t(row)];
  if (raising_row >= y && raising_row < y + rows) throw std::runtime_error("check");
  return changed_row >= y && changed_row < y + rows;
}

struct search_case {
  const char* what;
  int32_t threads;
  int32_t band_step;  // every band_step-th band is listed
  int32_t changed, raising;
  bool copy;
};

void PrintTo(const search_case& c, std::ostream* os) { *os << c.what; }

class StripTeamSearch : public testing::TestWithParam<search_case> {};

TEST_P(StripTeamSearch, FindsTheChangeOnlyInListedBandsAndCopiesWhenNoneIs) {
  const search_case& c = GetParam();
  constexpr int32_t kBandRows = 4, kWidth = 40, kHeight = 203;  // the last band is short
  ncoretest::processor_override cores(c.threads);
  auto r = record(kWidth, kHeight, 1);
  for (size_t i = 0; i < r.in.size(); ++i) r.in[i] = uint8_t(i * 7);
  std::vector<uint8_t> copy(r.out.size(), 0x55);
  std::vector<int32_t> bands;
  for (int32_t b = 0; b * kBandRows < kHeight; b += c.band_step) bands.push_back(b);
  checks_of_row.assign(size_t(kHeight), 0);
  changed_row = c.changed;
  raising_row = c.raising;
  strip_team team(c.threads);
  const bool found = team.find_change(&r.settings, &stand_in_check, kBandRows, bands,
                                      c.copy ? copy.data() : nullptr);
  const auto listed = [&](int32_t row) {
    return std::find(bands.begin(), bands.end(), row / kBandRows) != bands.end();
  };
  const bool expected =
      (c.changed >= 0 && listed(c.changed)) || (c.raising >= 0 && listed(c.raising));
  EXPECT_EQ(found, expected) << c.what;
  const size_t row_bytes = (kWidth + 7) / 8;
  for (int32_t row = 0; row < kHeight; ++row) {
    EXPECT_LE(checks_of_row[size_t(row)], listed(row) ? 1 : 0) << c.what << ", row " << row;
    if (found) continue;
    EXPECT_EQ(checks_of_row[size_t(row)], listed(row) ? 1 : 0) << c.what << ", row " << row;
    if (!c.copy) continue;
    const uint8_t* got = copy.data() + size_t(row) * row_bytes;
    const uint8_t* in = r.in.data() + size_t(row) * row_bytes;
    if (listed(row))
      EXPECT_TRUE(std::equal(got, got + row_bytes, in)) << c.what << ", row " << row;
    else
      EXPECT_TRUE(std::all_of(got, got + row_bytes, [](uint8_t b) { return b == 0x55; }))
          << c.what << ", row " << row;
  }
  changed_row = raising_row = -1;
}

INSTANTIATE_TEST_SUITE_P(
    Searches, StripTeamSearch,
    testing::Values(search_case{"no change, copied, 1 thread", 1, 1, -1, -1, true},
                    search_case{"no change, copied, 3 threads", 3, 1, -1, -1, true},
                    search_case{"no change, every other band copied", 8, 2, -1, -1, true},
                    search_case{"no change, nothing to copy", 8, 1, -1, -1, false},
                    search_case{"change in the first band", 8, 1, 1, -1, true},
                    search_case{"change in the last, short band", 8, 1, 202, -1, true},
                    search_case{"change in the middle", 3, 1, 101, -1, false},
                    search_case{"change in a band not listed", 8, 2, 5, -1, true},
                    search_case{"a check that raises is a change", 8, 1, -1, 150, true}));
