#include "engine/kernels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include "engine/fast_kernel.h"
#include "engine/kernel.h"
#include "util/sizes.h"

namespace FilterSpace {

namespace {

// Calls counted per shard of threads: the team calls a kernel for every
// band of every sub-pass, and one shared counter would have all threads
// queue on its cache line.
constexpr unsigned kShards = 16;
struct alignas(64) call_shard {
  std::atomic<uint64_t> count[3];
};
call_shard call_shards[kShards];

// The shard from the thread's id rather than from a thread_local: a
// library with thread-local storage that a host unloads leaves the
// threads' records of it behind.
void count_call(int32_t slot) {
  const size_t shard = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kShards;
  call_shards[shard].count[slot].fetch_add(1, std::memory_order_relaxed);
}

bool always() { return true; }

bool reference_entry(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                     Semaphore* updater) {
  count_call(0);
  return FilterCore(f, sx, sy, sw, sh, updater);
}

bool portable_entry(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                    Semaphore* updater) {
  count_call(1);
  return fast::run_bands(f, sx, sy, sw, sh, updater, fast::kPortableBands);
}

bool avx2_entry(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                Semaphore* updater) {
  count_call(2);
  return fast::run_bands(f, sx, sy, sw, sh, updater, fast::kAvx2Bands);
}

constexpr std::array<Kernel, 3> kernels{
    Kernel("reference", reference_entry, always, 0),
    Kernel("portable64", portable_entry, always, 1),
    Kernel("avx2", avx2_entry, fast::avx2_supported, 2),
};

const Kernel* best_supported() {
  static const Kernel* const best = [] {
    const Kernel* choice = &kernels[0];
    for (const Kernel& k : kernels)
      if (k.supported()) choice = &k;
    return choice;
  }();
  return best;
}

std::atomic<const Kernel*> forced{nullptr};
std::atomic<bool> skipping{true};
constexpr int64_t kDivideFrom = int64_t{1} << 18;
std::atomic<int64_t> divide_from{kDivideFrom};

}  // namespace

uint64_t Kernel::calls() const {
  uint64_t n = 0;
  for (const call_shard& s : call_shards) n += s.count[slot_].load(std::memory_order_relaxed);
  return n;
}

std::span<const Kernel> all_kernels() { return kernels; }

const Kernel* find_kernel(std::string_view name) {
  for (const Kernel& k : kernels)
    if (name == k.name()) return &k;
  return nullptr;
}

const Kernel& active_kernel() {
  const Kernel* k = forced.load(std::memory_order_acquire);
  return k != nullptr ? *k : *best_supported();
}

bool force_kernel(std::string_view name) {
  if (name.empty()) {
    forced.store(nullptr, std::memory_order_release);
    return true;
  }
  for (const Kernel& k : kernels) {
    if (name == k.name() && k.supported()) {
      forced.store(&k, std::memory_order_release);
      return true;
    }
  }
  return false;
}

bool tile_skipping() { return skipping.load(std::memory_order_relaxed); }
void set_tile_skipping(bool on) { skipping.store(on, std::memory_order_relaxed); }
int64_t divide_from_pixels() { return divide_from.load(std::memory_order_relaxed); }
void set_divide_from_pixels(int64_t pixels) { divide_from.store(pixels, std::memory_order_relaxed); }

TileMap::TileMap(int32_t width, int32_t height, const uint8_t* a, const uint8_t* b,
                 size_t bytes)
    : width_(width),
      cols_(ceil_div(width, kTileWidth)),
      rows_(ceil_div(height, kTileRows)),
      words_(ceil_div(cols_, 64)),
      a_(reinterpret_cast<uintptr_t>(a)),
      b_(reinterpret_cast<uintptr_t>(b)),
      bytes_(bytes),
      marks_(new std::atomic<uint64_t>[static_cast<size_t>(kSlots) * rows_ * words_]),
      row_change_(new std::atomic<int32_t>[static_cast<size_t>(rows_)]),
      active_(new int32_t[static_cast<size_t>(rows_)]),
      objects_(new std::atomic<uint64_t>[static_cast<size_t>(rows_) * words_]) {
  for (size_t i = 0; i < static_cast<size_t>(rows_) * words_; ++i)
    objects_[i].store(0, std::memory_order_relaxed);
  // As if every tile changed in each of the eight steps before the run: all
  // stay active until each sub-pass has seen the whole image once.
  for (int32_t step = -kSlots; step < 0; ++step)
    for (int32_t ty = 0; ty < rows_; ++ty)
      for (int32_t w = 0; w < words_; ++w) {
        const int32_t tiles = std::min(64, cols_ - 64 * w);
        const uint64_t all = tiles >= 64 ? ~uint64_t{0} : (uint64_t{1} << tiles) - 1;
        slot(step, ty)[w].store(step >= -8 ? all : 0, std::memory_order_relaxed);
      }
  for (size_t i = 0; i < static_cast<size_t>(rows_); ++i)
    row_change_[i].store(-1, std::memory_order_relaxed);
}

void TileMap::begin_step(int32_t step) {
  step_ = step;
  if (step == 0 && objects_ready_ == objects::unknown) objects_ready_ = objects::noting;
  if (step != 2 || objects_ready_ != objects::noting) return;
  objects_ready_ = objects::used;
  // The first two steps wrote every tile of both buffers. From now on the
  // tiles without an object pixel stay as they are: the marks every tile
  // was given before the run are kept only for the others, and a tile row
  // with none at all is as if never marked (unless a neighbour marked it
  // since).
  for (int32_t ty = 0; ty < rows_; ++ty) {
    uint64_t any = 0;
    for (int32_t w = 0; w < words_; ++w) {
      const uint64_t held = objects_[static_cast<size_t>(ty) * words_ + w].load(
          std::memory_order_relaxed);
      any |= held;
      for (int32_t before = -8; before < 0; ++before)
        slot(before, ty)[w].fetch_and(held, std::memory_order_relaxed);
    }
    std::atomic<int32_t>& latest = row_change_[static_cast<size_t>(ty)];
    if (any == 0 && latest.load(std::memory_order_relaxed) < 0)
      latest.store(-kSlots, std::memory_order_relaxed);
  }
}

void TileMap::clear_next(int32_t ty) {
  // The next step's slot holds the marks of fifteen steps ago: no one reads
  // or writes it during this step. A row left uncleared keeps marks that
  // only make tiles active for nothing.
  for (int32_t w = 0; w < words_; ++w) slot(step_ + 1, ty)[w].store(0, std::memory_order_relaxed);
}

std::span<const int32_t> TileMap::active_rows() {
  size_t n = 0;
  for (int32_t ty = 0; ty < rows_; ++ty) {
    const int32_t latest = row_change_[static_cast<size_t>(ty)].load(std::memory_order_relaxed);
    if (latest >= step_ - 8) {
      active_[n++] = ty;
    } else if (latest >= step_ - 15) {
      // The next step's slot still holds the marks of fifteen steps ago;
      // a row marked last before that has an empty one already.
      clear_next(ty);
    }
  }
  return {active_.get(), n};
}

bool TileMap::persistent(const uint8_t* out) const {
  const uintptr_t p = reinterpret_cast<uintptr_t>(out);
  return (p >= a_ && p - a_ < bytes_) || (p >= b_ && p - b_ < bytes_);
}

}  // namespace FilterSpace
