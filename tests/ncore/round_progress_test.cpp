// How a round's pieces pass their progress to the host's cell: what a
// thread did of an iteration reaches the cell only once the cell has
// restarted for that iteration, and the last piece done with an iteration
// restarts it for the next.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "ncore/carried_round.h"

namespace FilterSpace {
namespace {

int32_t cell_value(int32_t& cell) {
  return std::atomic_ref<int32_t>(cell).load(std::memory_order_relaxed);
}

TEST(RoundProgress, AnIterationCountsOnceEveryPieceIsDoneWithTheOneBefore) {
  int32_t cell = 100;  // the caller's count of the first iteration so far
  round_progress progress;
  progress.open(&cell, 2, 3, 5);
  held_pixels a(progress), b(progress);

  a.hold(0, 10);
  a.pass_on(0);
  EXPECT_EQ(cell_value(cell), 110);
  // Ahead of the cell: held, not added.
  b.hold(1, 7);
  b.pass_on(1);
  EXPECT_EQ(cell_value(cell), 110);
  EXPECT_FALSE(progress.counts(1));

  progress.report(0);  // a's piece
  EXPECT_FALSE(progress.counts(1));
  EXPECT_EQ(cell_value(cell), 110);
  progress.report(0);  // b's, the last: the cell restarts at the bands left out
  EXPECT_TRUE(progress.counts(1));
  EXPECT_EQ(cell_value(cell), 5);
  b.pass_on(1);
  EXPECT_EQ(cell_value(cell), 12);
  b.pass_on(1);  // nothing held any more
  EXPECT_EQ(cell_value(cell), 12);

  // A batch waits until it is large enough.
  a.hold(1, 3);
  a.pass_on(1, 4);
  EXPECT_EQ(cell_value(cell), 12);
  a.hold(1, 1);
  a.pass_on(1, 4);
  EXPECT_EQ(cell_value(cell), 16);

  progress.report(1);
  progress.report(1);
  EXPECT_TRUE(progress.counts(2));
  EXPECT_EQ(cell_value(cell), 5);
  a.hold(2, 20);
  a.pass_on(2);
  progress.report(2);
  progress.report(2);  // the last iteration leaves the cell at its count
  EXPECT_EQ(cell_value(cell), 25);
}

TEST(RoundProgress, WithoutACellTheIterationsStillFollowEachOther) {
  round_progress progress;
  progress.open(nullptr, 1, 2, 5);
  held_pixels a(progress);
  a.hold(1, 9);
  a.pass_on(1);
  EXPECT_FALSE(progress.counts(1));
  progress.report(0);
  EXPECT_TRUE(progress.counts(1));
  a.pass_on(1);
}

TEST(RoundProgress, ARoundOpensAfreshAfterTheOneBefore) {
  int32_t cell = 0;
  round_progress progress;
  progress.open(&cell, 1, 2, 0);
  progress.report(0);
  progress.report(1);
  progress.open(&cell, 2, 2, 0);
  EXPECT_FALSE(progress.counts(1));
  progress.report(0);
  EXPECT_FALSE(progress.counts(1));
}

// Threads that each carry a piece through the iterations, reporting each
// as soon as the cell counts it: whatever the order, the cell ends at the
// bands left out plus every piece's pixels of the last iteration, and no
// pixel of an earlier iteration is left over in it.
TEST(RoundProgress, PiecesOnTheirOwnThreadsLeaveTheLastIterationsCount) {
  constexpr int32_t kPieces = 4;
  constexpr int32_t kIterations = strip_team::kMostIterations;
  int32_t cell = 0;
  round_progress progress;
  progress.open(&cell, kPieces, kIterations, 1000);
  std::latch start(kPieces);
  std::vector<std::thread> threads;
  for (int32_t i = 0; i < kPieces; ++i) {
    threads.emplace_back([&, i] {
      held_pixels held(progress);
      start.arrive_and_wait();
      for (int32_t j = 0; j < kIterations; ++j) {
        // Done with the iteration's bands before the cell may count it.
        held.hold(j, 10 * (i + 1));
        held.pass_on(j);
        while (!progress.counts(j)) std::this_thread::yield();
        held.pass_on(j);
        progress.report(j);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(cell_value(cell), 1000 + 10 + 20 + 30 + 40);
}

}  // namespace
}  // namespace FilterSpace
