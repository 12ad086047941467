#include "engine/progress.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "util/semaphore.h"

namespace FilterSpace {

namespace {

// Progress reports from parallel tasks are batched to this many pixels.
constexpr int32_t kProgressBatch = 10000;
constexpr int32_t kProgressWaitMs = 5;

std::atomic<processed_cell_watch> cell_watch{nullptr};

// Orders the writes a watch is told of.
std::mutex& watch_lock() {
  static std::mutex lock;
  return lock;
}

int32_t plus(int32_t old, int64_t pixels) {
  return static_cast<int32_t>(std::min<int64_t>(int64_t{old} + pixels, INT32_MAX));
}

}  // namespace

void add_to_processed_cell(int32_t* cell, int64_t pixels) {
  if (cell == nullptr || pixels <= 0) return;
  std::atomic_ref<int32_t> processed(*cell);
  if (const processed_cell_watch watch = cell_watch.load(std::memory_order_acquire)) {
    const std::lock_guard lock(watch_lock());
    const int32_t next = plus(processed.load(std::memory_order_relaxed), pixels);
    processed.store(next, std::memory_order_relaxed);
    watch(cell, next);
    return;
  }
  int32_t old = processed.load(std::memory_order_relaxed);
  int32_t next = 0;
  do {
    next = plus(old, pixels);
  } while (next != old && !processed.compare_exchange_weak(old, next, std::memory_order_relaxed));
}

void restart_processed_cell(int32_t* cell, int64_t pixels) {
  if (cell == nullptr) return;
  std::atomic_ref<int32_t> processed(*cell);
  const int32_t value = plus(0, std::max<int64_t>(pixels, 0));
  if (const processed_cell_watch watch = cell_watch.load(std::memory_order_acquire)) {
    const std::lock_guard lock(watch_lock());
    processed.store(value, std::memory_order_seq_cst);
    watch(cell, value);
    return;
  }
  processed.store(value, std::memory_order_seq_cst);
}

void watch_processed_cells_for_testing(processed_cell_watch watch) {
  cell_watch.store(watch, std::memory_order_release);
}

void update_filter_status(filtersettings* f, int32_t processed_pixels, Semaphore* updater) {
  if (f == nullptr) return;
  // Saturating: without a processed cell the count is never passed on, and a
  // long run on a large image would otherwise overflow it.
  f->PendingPixels = static_cast<int32_t>(
      std::clamp<int64_t>(int64_t(f->PendingPixels) + processed_pixels, INT32_MIN, INT32_MAX));
  if (f->ProcessingPtr == nullptr) return;
  if (updater == nullptr) {
    add_to_processed_cell(f->ProcessingPtr, f->PendingPixels);
    f->PendingPixels = 0;
    return;
  }
  // Tasks share the cell through the semaphore; one that does not get it in
  // time keeps its count pending and goes on with its next row.
  if (f->PendingPixels > kProgressBatch && updater->Wait(kProgressWaitMs)) {
    add_to_processed_cell(f->ProcessingPtr, f->PendingPixels);
    f->PendingPixels = 0;
    updater->Release(1);
  }
}

}  // namespace FilterSpace
