// The team that meets once per round of iterations: every row once per
// step whatever the threads, failures passed on, rounds after each other
// without mixing them up, and the processors shared by teams alive at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ncore/strip_team.h"
#include "util/cpu_load.h"
#include "ncore_test_util.h"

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
                                         team_case{64, 7, 8, 16, 2},     // one short band
                                         team_case{100, 33, 16, 1, 1},   // more threads than pairs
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
