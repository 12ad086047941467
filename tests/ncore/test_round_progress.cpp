// The host's processed cell over a round of several iterations: it counts
// one iteration at a time, whatever order the threads finish their band
// steps in, and never runs past eight times the image.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "ncore/round_progress.h"

namespace {

using FilterSpace::round_progress;

// An image of three bands of 1024 pixels; the round carries two of them.
constexpr int64_t kBand = 1024;
constexpr int64_t kLeftOut = 8 * kBand;
constexpr int64_t kPerIteration = 8 * 3 * kBand;

TEST(RoundProgress, TheCellCountsEachIterationInTurn) {
  int32_t cell = int32_t(kLeftOut);  // the caller's share for the band left out
  round_progress p;
  p.open(&cell, 2, 2, kLeftOut);
  round_progress::held a, b;
  // Thread a does band 0's first iteration, then goes on to its second
  // while band 1 is still in the first: the second waits.
  EXPECT_FALSE(p.add(a, 0, 8, 8 * kBand));
  EXPECT_FALSE(p.add(a, 1, 8, 8 * kBand));
  EXPECT_EQ(cell, kLeftOut + 8 * kBand) << "a's first iteration, passed on as it moved past it";
  EXPECT_FALSE(p.flush(a));
  EXPECT_FALSE(p.can_flush(a)) << "its second iteration waits for the cell";
  EXPECT_EQ(p.counting(), 0);
  // Band 1's first iteration completes it: the cell restarts for the second.
  EXPECT_FALSE(p.add(b, 0, 8, 8 * kBand));
  EXPECT_TRUE(p.flush(b));
  EXPECT_EQ(p.counting(), 1);
  EXPECT_EQ(cell, kLeftOut);
  EXPECT_TRUE(p.can_flush(a));
  EXPECT_FALSE(p.flush(a));  // the last iteration never restarts the cell
  EXPECT_FALSE(p.add(b, 1, 8, 8 * kBand));
  EXPECT_FALSE(p.flush(b));
  EXPECT_TRUE(round_progress::empty(a));
  EXPECT_TRUE(round_progress::empty(b));
  EXPECT_EQ(cell, kPerIteration);
}

// A thread that has gathered a large count passes it on at once, so the bar
// moves within the long steps of a large image.
TEST(RoundProgress, LargeCountsGoToTheCellAtOnce) {
  int32_t cell = 0;
  round_progress p;
  p.open(&cell, 1, 4, 0);
  round_progress::held a;
  p.add(a, 0, 1, int64_t{1} << 25);
  EXPECT_EQ(cell, int64_t{1} << 25);
  EXPECT_FALSE(p.can_flush(a) && a.pixels[0] != 0);
}

// Without a cell the iterations still complete by their band steps.
TEST(RoundProgress, NoCellStillMovesOn) {
  round_progress p;
  p.open(nullptr, 3, 1, 0);
  round_progress::held a;
  for (int32_t j = 0; j < 3; ++j) {
    p.add(a, j, 8, kBand);
    p.flush(a);
    EXPECT_EQ(p.counting(), j < 2 ? j + 1 : 2);
  }
}

// Threads that each carry one band through every iteration, passing on
// when they can, end with the cell at eight times the image, never above,
// and with nothing held.
TEST(RoundProgress, ThreadsInAnyOrderEndWithTheWholeIteration) {
  constexpr int32_t kThreads = 4, kIterations = 4;
  int32_t cell = 0;
  round_progress p;
  p.open(&cell, kIterations, kThreads, 0);
  std::atomic<int32_t> highest{0};
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      round_progress::held h;
      for (int32_t j = 0; j < kIterations; ++j)
        for (int32_t k = 0; k < 8; ++k) p.add(h, j, 1, kBand);
      while (!round_progress::empty(h)) {
        p.flush(h);
        const int32_t now = std::atomic_ref<int32_t>(cell).load();
        int32_t seen = highest.load();
        while (now > seen && !highest.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(cell, 8 * kThreads * kBand);
  EXPECT_LE(highest.load(), 8 * kThreads * kBand);
  EXPECT_EQ(p.counting(), kIterations - 1);
}

}  // namespace
