#include "engine/progress.h"

#include <algorithm>
#include <atomic>

#include "util/semaphore.h"

namespace FilterSpace {

namespace {

// Progress reports from parallel tasks are batched to this many pixels.
constexpr int32_t kProgressBatch = 10000;
constexpr int32_t kProgressWaitMs = 5;

}  // namespace

void add_to_processed_cell(int32_t* cell, int64_t pixels) {
  if (cell == nullptr || pixels <= 0) return;
  std::atomic_ref<int32_t> processed(*cell);
  int32_t old = processed.load(std::memory_order_relaxed);
  int32_t next = 0;
  do {
    next = static_cast<int32_t>(std::min<int64_t>(int64_t{old} + pixels, INT32_MAX));
  } while (next != old && !processed.compare_exchange_weak(old, next, std::memory_order_relaxed));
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
