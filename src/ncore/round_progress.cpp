#include "ncore/round_progress.h"

#include <atomic>

#include "engine/progress.h"

namespace FilterSpace {

void round_progress::open(int32_t* cell, int32_t iterations, int32_t bands, int64_t left_out) {
  cell_ = cell;
  iterations_ = iterations;
  steps_per_iteration_ = 8 * bands;
  left_out_ = left_out;
  for (std::atomic<int32_t>& s : steps_) s.store(0, std::memory_order_relaxed);
  counting_.store(0, std::memory_order_relaxed);
}

bool round_progress::add(held& h, int32_t j, int32_t steps, int64_t pixels) {
  h.steps[j] += steps;
  h.pixels[j] += pixels;
  const int32_t now = counting();
  bool moved = false;
  // Earlier iterations at once: the thread has moved past them, and the
  // cell waits for every thread's last steps of its iteration.
  for (int32_t i = 0; i < j && i <= now; ++i) moved = pass_on(h, i) || moved;
  if (j <= now && h.pixels[j] >= kBatch) moved = pass_on(h, j) || moved;
  return moved;
}

bool round_progress::flush(held& h) {
  bool moved = false;
  for (int32_t i = 0; i < iterations_ && i <= counting(); ++i) moved = pass_on(h, i) || moved;
  return moved;
}

bool round_progress::can_flush(const held& h) const {
  for (int32_t i = 0; i < iterations_ && i <= counting(); ++i)
    if (h.steps[i] != 0 || h.pixels[i] != 0) return true;
  return false;
}

bool round_progress::empty(const held& h) {
  for (int32_t i = 0; i < kMostIterations; ++i)
    if (h.steps[i] != 0 || h.pixels[i] != 0) return false;
  return true;
}

// The pixels before the steps: the thread that completes iteration j sees
// every other thread's pixels of j in the cell before it restarts it.
bool round_progress::pass_on(held& h, int32_t j) {
  if (h.steps[j] == 0 && h.pixels[j] == 0) return false;
  add_to_processed_cell(cell_, h.pixels[j]);
  const int32_t steps = h.steps[j];
  h.pixels[j] = 0;
  h.steps[j] = 0;
  if (steps_[j].fetch_add(steps, std::memory_order_acq_rel) + steps != steps_per_iteration_ ||
      j + 1 >= iterations_)
    return false;
  if (cell_ != nullptr) {
    std::atomic_ref<int32_t>(*cell_).store(0, std::memory_order_seq_cst);
    add_to_processed_cell(cell_, left_out_);
  }
  counting_.store(j + 1, std::memory_order_release);
  return true;
}

}  // namespace FilterSpace
