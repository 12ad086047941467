// A counting semaphore with an initial and a maximum count, the stand-in for
// the platform's. Releasing beyond the maximum is a programming error,
// caught by an assertion in debug builds.
#pragma once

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
  std::mutex mutex_;
  std::condition_variable available_;
  int32_t count_;
  const int32_t maximum_;
};

}  // namespace FilterSpace
