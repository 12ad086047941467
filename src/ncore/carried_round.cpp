#include "ncore/carried_round.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <memory>

#include "engine/progress.h"
#include "engine/tile_map.h"
#include "util/sizes.h"
#include "util/spin.h"

namespace FilterSpace {

namespace {

// Stretches hold at least this many bands each when there are enough: a
// stretch of one band waits for both neighbours at every step.
constexpr int32_t kBandsPerRegion = 2;
// What a band costs whatever it holds, in active tiles' worth: one with an
// active tile at the round's first step, and one without (mostly left
// alone, unless a neighbour's change reaches it).
constexpr int64_t kBandWeight = 16;
constexpr int64_t kIdleBandWeight = 1;
// The most bands a thread takes at once from another's stretch: enough for
// one call to be worth it, few enough to leave the owner its work.
constexpr int32_t kHelpBands = 4;

}  // namespace

// What one thread keeps while it takes part: its task copy of the record,
// its deletions and the progress it has not passed on yet.
struct carried_round::thread_state {
  int32_t t;
  filtersettings task;
  int32_t counter = 0;
  int64_t deleted = 0;
  round_progress::held held;
};

carried_round::carried_round(int32_t threads)
    : regions_(std::make_unique<region[]>(static_cast<size_t>(std::max(1, threads)))),
      most_threads_(std::max(1, threads)) {}

void carried_round::reserve(int32_t bands) {
  if (bands > state_size_) {
    state_ = std::make_unique<std::atomic<int32_t>[]>(static_cast<size_t>(bands));
    state_size_ = bands;
  }
  weights_.reserve(static_cast<size_t>(std::max(0, bands)));
}

bool carried_round::open(filtersettings* f, KernelFunction kernel,
                         std::span<const step_buffers> buffers, int32_t band_rows,
                         std::span<const int32_t> bands, int32_t threads) {
  const auto steps = static_cast<int32_t>(buffers.size());
  if (steps < 8 || steps % 8 != 0 || steps > 8 * kMostIterations || bands.empty()) return false;
  // The map's rows are the bands: a band's marks and its neighbours' are
  // what its steps wait for.
  assert(f->Tiles == nullptr || !f->Tiles->enabled() || band_rows == TileMap::kTileRows);
  f_ = f;
  kernel_ = kernel;
  buffers_ = buffers.data();
  steps_ = steps;
  band_rows_ = std::max(1, band_rows);
  list_ = bands.data();
  count_ = static_cast<int32_t>(bands.size());
  call_bands_ = static_cast<int32_t>(
      std::max<int64_t>(1, (int64_t{1} << 30) / (int64_t{band_rows_} * f->Width)));
  reserve(count_);
  for (int32_t pos = 0; pos < count_; ++pos) state_[pos].store(0, std::memory_order_relaxed);
  int64_t skipped = f->Height;
  for (const int32_t b : bands)
    skipped -= std::min<int64_t>(band_rows_, f->Height - int64_t{b} * band_rows_);
  progress_.open(f->ProcessingPtr, steps / 8, count_, 8 * skipped * f->Width);
  failed_.store(false, std::memory_order_relaxed);
  cut_regions(std::clamp(threads, 1, most_threads_));
  return true;
}

// Stretches of about equal work, one for each thread: a band costs a little
// whatever it holds, and then by the tiles the map has active in it.
void carried_round::cut_regions(int32_t threads) {
  TileMap* const tiles = f_->Tiles != nullptr && f_->Tiles->enabled() ? f_->Tiles : nullptr;
  region_count_ = std::clamp(count_ / kBandsPerRegion, 1, threads);
  weights_.resize(static_cast<size_t>(count_));
  double total = 0;
  for (int32_t pos = 0; pos < count_; ++pos) {
    int64_t w = kBandWeight + ceil_div(f_->Width, TileMap::kTileWidth);
    if (tiles != nullptr) {
      const int32_t active = tiles->active_tiles(list_[pos], f_->Step);
      w = active == 0 ? kIdleBandWeight : kBandWeight + active;
    }
    weights_[static_cast<size_t>(pos)] = static_cast<double>(w);
    total += static_cast<double>(w);
  }
  double sum = 0;
  int32_t pos = 0;
  for (int32_t i = 0; i < region_count_; ++i) {
    region& r = regions_[static_cast<size_t>(i)];
    r.lo = pos;
    // At least one band each, and one left for each stretch after it.
    const double goal = total * (i + 1) / region_count_;
    do {
      sum += weights_[static_cast<size_t>(pos++)];
    } while (pos < count_ - (region_count_ - 1 - i) && sum < goal);
    if (i == region_count_ - 1) pos = count_;
    r.hi = pos;
    r.left.store(steps_ * (r.hi - r.lo), std::memory_order_relaxed);
  }
}

int32_t carried_round::done(int32_t pos) const {
  return state_[pos].load(std::memory_order_seq_cst) & ~kClaimed;
}

// Whether the band at `pos` lies right below the one before it in the list.
bool carried_round::adjacent(int32_t pos) const { return list_[pos] == list_[pos - 1] + 1; }

// Whether the bands next to `pos` in the image have done step k - 1: step k
// reads a row of each, and writes the buffer they read at step k - 1.
bool carried_round::ready(int32_t pos, int32_t k) const {
  if (pos > 0 && adjacent(pos) && done(pos - 1) < k) return false;
  return pos + 1 >= count_ || !adjacent(pos + 1) || done(pos + 1) >= k;
}

// Claims step k of the band at `pos` and of the ready neighbours after it
// at the same step, before `end_limit`: one kernel call. The end of what
// it claimed (`pos` when another thread took the band first).
int32_t carried_round::claim_run(int32_t pos, int32_t end_limit, int32_t k) {
  int32_t expected = k;
  if (!state_[pos].compare_exchange_strong(expected, k | kClaimed, std::memory_order_seq_cst))
    return pos;
  int32_t end = pos + 1;
  while (end < end_limit && end - pos < call_bands_ && adjacent(end) && ready(end, k)) {
    expected = k;
    if (!state_[end].compare_exchange_strong(expected, k | kClaimed, std::memory_order_seq_cst))
      break;
    ++end;
  }
  return end;
}

// One kernel call for step k of the bands at pos .. end - 1, which skips
// what the map has nothing active in; bands with nothing active at either
// end need no call, their bytes in `out` being right already. False when
// the kernel raised or returned false.
bool carried_round::call_kernel(thread_state& ts, int32_t k, int32_t pos, int32_t end,
                                int64_t& pixels) {
  const int32_t step = f_->Step + k;
  TileMap* const tiles = f_->Tiles;
  if (tiles != nullptr && tiles->enabled() && !abort_requested(*f_)) {
    if (step == 2)
      for (int32_t i = pos; i < end; ++i) tiles->use_objects(list_[i]);
    const auto left_alone = [&](int32_t i) {
      const int32_t band = list_[i];
      if (tiles->row_active(band, step)) return false;
      tiles->clear_next(band, step);
      pixels += int64_t{std::min(band_rows_, f_->Height - band * band_rows_)} * f_->Width;
      return true;
    };
    while (pos < end && left_alone(pos)) ++pos;
    while (end > pos && left_alone(end - 1)) --end;
  }
  bool ok = true;
  if (pos < end) {
    const int32_t y = list_[pos] * band_rows_;
    const auto h = static_cast<int32_t>(
        std::min<int64_t>(f_->Height, int64_t{list_[end - 1]} * band_rows_ + band_rows_) - y);
    filtersettings& task = ts.task;
    task.SubPass = step % 8;
    task.Step = step;
    task.InData = buffers_[k].in;
    task.InStride = buffers_[k].in_stride;
    task.OutData = buffers_[k].out + static_cast<intptr_t>(y) * f_->OutStride;
    task.PendingPixels = 0;
    ts.counter = 0;
    try {
      ok = kernel_(&task, 0, y, f_->Width, h, nullptr);
    } catch (...) {
      ok = false;
    }
    ts.deleted += ts.counter;
    pixels += task.PendingPixels;
  }
  return ok;
}

// Step k of the bands at pos .. end - 1 of region r, claimed by this
// thread, counted as done.
void carried_round::run_step(thread_state& ts, int32_t k, int32_t pos, int32_t end, int32_t r) {
  assert(pos == 0 || !adjacent(pos) || done(pos - 1) >= k);
  assert(end == count_ || !adjacent(end) || done(end) >= k);
  int64_t pixels = 0;
  if (!call_kernel(ts, k, pos, end, pixels)) failed_.store(true, std::memory_order_relaxed);
  for (int32_t q = pos; q < end; ++q) state_[q].store(k + 1, std::memory_order_seq_cst);
  const bool moved_cell = progress_.add(ts.held, k / 8, end - pos, pixels);
  region& g = regions_[static_cast<size_t>(r)];
  const int32_t left = g.left.fetch_sub(end - pos, std::memory_order_seq_cst) - (end - pos);
  // Only what another thread may be waiting for wakes the sleepers: a
  // region's edge band (its neighbour's thread waits for it), a region
  // done (the last one ends the round), the cell moving on. Inside a
  // region the thread that did the step goes on itself.
  if (moved_cell || left == 0 || pos == g.lo || end == g.hi) tell_progress();
}

// The next step of the band at `pos` of region r, with the ready bands after
// it, if no other thread has it and its neighbours allow. Edge bands of a
// region go alone, so that the neighbouring region's thread gets them soon.
bool carried_round::try_band(thread_state& ts, int32_t pos, int32_t r, int32_t most) {
  const int32_t s = state_[pos].load(std::memory_order_seq_cst);
  if ((s & kClaimed) != 0 || s >= steps_ || !ready(pos, s)) return false;
  const region& g = regions_[static_cast<size_t>(r)];
  const int32_t limit = pos == g.lo || pos == g.hi - 1 ? pos + 1 : std::min(g.hi - 1, pos + most);
  const int32_t end = claim_run(pos, limit, s);
  if (end == pos) return false;
  run_step(ts, s, pos, end, r);
  return true;
}

// Every step region r's bands can take now, edge bands first and again
// after each call inside; whether there was any.
bool carried_round::sweep(thread_state& ts, int32_t r) {
  const region& g = regions_[static_cast<size_t>(r)];
  bool moved = false;
  const auto edges = [&] {
    moved = try_band(ts, g.lo, r, 1) || moved;
    if (g.hi - 1 > g.lo) moved = try_band(ts, g.hi - 1, r, 1) || moved;
  };
  edges();
  for (int32_t pos = g.lo + 1; pos < g.hi - 1; ++pos) {
    if (!try_band(ts, pos, r, call_bands_)) continue;
    moved = true;
    edges();
  }
  return moved;
}

// One call's worth of another thread's bands, from the stretches next to
// this thread's own outwards: its owner may be late, descheduled or
// slower. Whether there was any.
bool carried_round::help(thread_state& ts) {
  for (int32_t d = 1; d <= region_count_; ++d) {
    const int32_t r = (ts.t + d) % region_count_;
    if (regions_[static_cast<size_t>(r)].left.load(std::memory_order_relaxed) == 0) continue;
    const region& g = regions_[static_cast<size_t>(r)];
    for (int32_t pos = g.lo; pos < g.hi; ++pos)
      if (try_band(ts, pos, r, kHelpBands)) return true;
  }
  return false;
}

bool carried_round::finished() const {
  for (int32_t r = 0; r < region_count_; ++r)
    if (regions_[static_cast<size_t>(r)].left.load(std::memory_order_seq_cst) > 0) return false;
  return true;
}

// Wakes the threads that sleep for a band's step or the cell. A sleeper
// counts itself before it looks again at what it waits for, and the step
// was published before this looks at the count: it sees the step or is
// woken.
void carried_round::tell_progress() {
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  moves_.fetch_add(1, std::memory_order_seq_cst);
  moves_.notify_all();
}

// Sleeps until a band's step or the cell moves on, unless there is already
// something this thread can do.
void carried_round::wait_for_progress(thread_state& ts) {
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  const uint32_t seen = moves_.load(std::memory_order_seq_cst);
  bool something =
      (finished() && round_progress::empty(ts.held)) || progress_.can_flush(ts.held);
  for (int32_t pos = 0; pos < count_ && !something; ++pos) {
    const int32_t s = state_[pos].load(std::memory_order_seq_cst);
    something = (s & kClaimed) == 0 && s < steps_ && ready(pos, s);
  }
  if (!something) moves_.wait(seen, std::memory_order_seq_cst);
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

int64_t carried_round::take_part(int32_t t) {
  thread_state ts{t, *f_, 0, 0, {}};
  ts.task.ChangeCounters = &ts.counter;
  ts.task.TaskIndex = 0;
  ts.task.ProcessingPtr = nullptr;  // the kernel keeps its count in PendingPixels
  // Since when this thread has found nothing it can do, when `idle`.
  bool idle = false;
  std::chrono::steady_clock::time_point idle_since;
  for (;;) {
    bool moved = false;
    if (t < region_count_)
      while (sweep(ts, t)) moved = true;
    if (!moved) moved = help(ts);
    if (moved) {
      idle = false;
      continue;
    }
    if (progress_.flush(ts.held)) tell_progress();
    if (finished() && round_progress::empty(ts.held)) break;
    // Spins a while (util/spin.h), then sleeps.
    const auto now = std::chrono::steady_clock::now();
    if (!idle) idle_since = now;
    idle = true;
    if (now - idle_since < kSpinTime) {
      for (int i = 0; i < 16; ++i) cpu_relax();
      continue;
    }
    wait_for_progress(ts);
    idle = false;
  }
  return ts.deleted;
}

}  // namespace FilterSpace
