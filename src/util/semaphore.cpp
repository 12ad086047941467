#include "util/semaphore.h"

#include <cassert>
#include <chrono>

#include "util/spin.h"

namespace FilterSpace {

namespace {

// Some microseconds: far longer than the few instructions a holder of the
// progress semaphore keeps it, and about what the workers of a small phase
// need, but far shorter than a sleep and a wake-up.
constexpr int kSpins = 2000;

}  // namespace

Semaphore::Semaphore(int32_t initial_count, int32_t maximum_count)
    : count_(initial_count), maximum_(maximum_count) {
  assert(initial_count >= 0 && initial_count <= maximum_count);
}

bool Semaphore::try_take() {
  int32_t c = count_.load(std::memory_order_relaxed);
  while (c > 0)
    if (count_.compare_exchange_weak(c, c - 1, std::memory_order_seq_cst,
                                     std::memory_order_relaxed))
      return true;
  return false;
}

bool Semaphore::spin_take() {
  for (int i = 0; i < kSpins; ++i) {
    if (try_take()) return true;
    cpu_relax();
  }
  return false;
}

void Semaphore::Wait() {
  if (spin_take()) return;
  std::unique_lock lock(mutex_);
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  available_.wait(lock, [this] { return try_take(); });
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

bool Semaphore::Wait(int32_t milliseconds) {
  if (milliseconds <= 0) return try_take();
  if (spin_take()) return true;
  std::unique_lock lock(mutex_);
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  const bool taken = available_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                         [this] { return try_take(); });
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
  return taken;
}

int32_t Semaphore::Release(int32_t count) {
  assert(count > 0);
  const int32_t previous = count_.fetch_add(count, std::memory_order_seq_cst);
  assert(previous + count <= maximum_ && "semaphore released beyond its maximum");
  (void)maximum_;
  // A sleeper registers under the mutex before it checks the count, and the
  // count was raised before this load, so either it sees the new count or we
  // see it and wake it under the same mutex: no wake-up is lost.
  if (sleepers_.load(std::memory_order_seq_cst) > 0) {
    std::lock_guard lock(mutex_);
    if (count == 1)
      available_.notify_one();
    else
      available_.notify_all();
  }
  return previous;
}

}  // namespace FilterSpace
