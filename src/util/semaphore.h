// A counting semaphore with an initial and a maximum count, the stand-in for
// the platform's. Releasing beyond the maximum is a programming error,
// caught by an assertion in debug builds.
//
// Taking and giving a count is lock-free while no thread has to sleep: the
// progress semaphore is taken by every worker many times per sub-pass for a
// few nanoseconds each, and a mutex-and-condition semaphore there puts the
// workers to sleep in turn (a convoy) instead of letting them work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace FilterSpace {

class Semaphore {
 public:
  Semaphore(int32_t initial_count, int32_t maximum_count);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Wait();
  // Waits at most `milliseconds`; true when a count was taken.
  bool Wait(int32_t milliseconds);
  // Adds `count`; returns the count before the release.
  int32_t Release(int32_t count = 1);

 private:
  bool try_take();
  bool spin_take();

  std::atomic<int32_t> count_;
  std::atomic<int32_t> sleepers_{0};  // threads that may be blocked on `available_`
  const int32_t maximum_;
  std::mutex mutex_;
  std::condition_variable available_;
};

}  // namespace FilterSpace
