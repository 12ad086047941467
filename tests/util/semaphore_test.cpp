#include "util/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using FilterSpace::Semaphore;

TEST(Semaphore, CountsAndTimesOut) {
  Semaphore s(1, 2);
  EXPECT_TRUE(s.Wait(0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Wait(20));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(s.Release(2), 0);
  EXPECT_TRUE(s.Wait(0));
  EXPECT_TRUE(s.Wait(0));
  EXPECT_FALSE(s.Wait(0));
}

TEST(Semaphore, ReleaseWakesASleeper) {
  Semaphore s(0, 1);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    s.Wait();
    woke = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it fall asleep
  EXPECT_FALSE(woke);
  s.Release();
  t.join();
  EXPECT_TRUE(woke);
}

// As the progress semaphore is used: many threads take the one count for a
// moment; it is never held twice and no wake-up is lost.
TEST(Semaphore, OneCountSharedByManyThreads) {
  Semaphore s(1, 1);
  std::atomic<int> holders{0};
  std::atomic<int> taken{0};
  std::atomic<bool> doubled{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (i % 2 == 0) {
          s.Wait();
        } else if (!s.Wait(5)) {
          continue;
        }
        if (holders.fetch_add(1) != 0) doubled = true;
        holders.fetch_sub(1);
        taken.fetch_add(1);
        s.Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(doubled);
  EXPECT_GE(taken.load(), 8 * 1000);
  EXPECT_TRUE(s.Wait(0));  // the count is back
}

}  // namespace
