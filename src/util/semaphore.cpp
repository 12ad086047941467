#include "util/semaphore.h"

#include <cassert>
#include <chrono>

namespace FilterSpace {

Semaphore::Semaphore(int32_t initial_count, int32_t maximum_count)
    : count_(initial_count), maximum_(maximum_count) {
  assert(initial_count >= 0 && initial_count <= maximum_count);
}

void Semaphore::Wait() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

bool Semaphore::Wait(int32_t milliseconds) {
  std::unique_lock lock(mutex_);
  if (!available_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [this] { return count_ > 0; }))
    return false;
  --count_;
  return true;
}

int32_t Semaphore::Release(int32_t count) {
  std::lock_guard lock(mutex_);
  const int32_t previous = count_;
  assert(count > 0 && count <= maximum_ - count_ && "semaphore released beyond its maximum");
  count_ += count;
  if (count == 1)
    available_.notify_one();
  else
    available_.notify_all();
  return previous;
}

}  // namespace FilterSpace
