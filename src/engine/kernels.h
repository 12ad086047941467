// The thinning kernels behind one interface. The plain reference kernel
// (FilterCore) defines the behaviour; the word-parallel kernels must agree
// with it bit for bit and are only faster. The run uses the best kernel the
// processor can execute, chosen once; tests and benchmarks can force one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "engine/filtersettings.h"

namespace FilterSpace {

class Kernel {
 public:
  constexpr Kernel(const char* name, KernelFunction function, bool (*supported)(),
                   int32_t slot)
      : name_(name), function_(function), supported_(supported), slot_(slot) {}

  // "reference", "portable64" or "avx2".
  const char* name() const { return name_; }
  // The entry point, of the shape the dispatcher takes.
  KernelFunction function() const { return function_; }
  // Whether this processor can execute it.
  bool supported() const { return supported_(); }
  // How many calls of function() have started so far (all threads), so a
  // test can see which kernel really ran.
  uint64_t calls() const;

 private:
  const char* name_;
  KernelFunction function_;
  bool (*supported_)();
  int32_t slot_;
};

// Every kernel, the reference first, then from slowest to fastest.
std::span<const Kernel> all_kernels();

// The kernel of that name, or null.
const Kernel* find_kernel(std::string_view name);

// The kernel runs use: the forced one if any, else the fastest supported.
const Kernel& active_kernel();

// Makes active_kernel() answer the named kernel; the empty name goes back to
// the automatic choice. False (and no change) for an unknown name or a
// kernel this processor cannot execute.
bool force_kernel(std::string_view name);

// Whether runs skip the tiles nothing can change in (on unless turned off,
// so tests and benchmarks can compare with the plain path).
bool tile_skipping();
void set_tile_skipping(bool on);

// With skipping, a sub-pass that leaves fewer pixels than this to evaluate
// runs as one call on the calling thread even when the run may use several
// cores: handing tasks to other threads would cost more than the work.
// Tests set 0 so that every sub-pass goes through the dispatcher.
int64_t divide_from_pixels();
void set_divide_from_pixels(int64_t pixels);

// Skipping what cannot change. A pixel that sub-pass p left alone can only
// be deleted by p again once something in its 3 x 3 neighbourhood has
// changed, so a run that remembers, per tile, the last sub-pass that changed
// a pixel's neighbourhood in it need only evaluate the tiles so marked
// during the last eight sub-passes. Exact: the image and every deletion
// count stay what the plain run gives.
//
// The driver makes one map per run, calls begin_step before every sub-pass
// and hands the map to the kernels through the record's `Tiles` (task copies
// carry it along). The kernels read the active tiles and mark the tiles they
// changed. A tile skipped in a persistent buffer (one of the run's two image
// buffers) already holds the right bytes there; anywhere else (a band buffer
// of the dispatcher) the kernel copies its input bytes instead.
class TileMap {
 public:
  // One 64-pixel word across: a thin contour wakes little beside itself.
  static constexpr int32_t kTileRows = 16;
  static constexpr int32_t kTileWidth = 64;  // pixels

  // `a` and `b`: the run's two image buffers, `bytes` long each.
  TileMap(int32_t width, int32_t height, const uint8_t* a, const uint8_t* b, size_t bytes);

  // Decides the tiles sub-pass number `step` (counted over the run from 0)
  // must evaluate. Every tile is active during the first eight.
  void begin_step(int32_t step);
  // From now on every call evaluates the whole rectangle (after an abort the
  // buffers no longer follow the history the map relies on).
  void disable() { enabled_.store(false, std::memory_order_relaxed); }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  // The tile rows holding an active tile in this step, in order. The next
  // step's slot of each other row is made ready, as a kernel does for the
  // rows it handles, so a caller may leave those rows out.
  std::span<const int32_t> active_rows();

  int32_t columns() const { return cols_; }
  int32_t tile_rows() const { return rows_; }
  // Words of a tile row's bit masks: tile tx is bit tx % 64 of word tx / 64.
  int32_t mask_words() const { return words_; }

  // A tile marked during the current step may read as active or not; either
  // is exact, since evaluating a tile nothing can change changes nothing.
  bool active(int32_t tx, int32_t ty) const {
    return (active_bits(ty, tx / 64) >> (tx % 64)) & 1;
  }
  // The active tiles of word `word` of tile row `ty`'s mask.
  uint64_t active_bits(int32_t ty, int32_t word) const {
    uint64_t bits = 0;
    for (int32_t back = 1; back <= 8; ++back)
      bits |= slot(step_ - back, ty)[word].load(std::memory_order_relaxed);
    return bits;
  }
  // Whether any tile of tile row `ty` is active.
  bool row_active(int32_t ty) const {
    return row_change_[static_cast<size_t>(ty)].load(std::memory_order_relaxed) >= step_ - 8;
  }
  // Called by kernels (any thread) for the tiles of word `word` of tile row
  // `ty`'s mask that hold a pixel next to (or at) one they deleted.
  void mark_changed(int32_t ty, int32_t word, uint64_t bits) {
    slot(step_, ty)[word].fetch_or(bits, std::memory_order_relaxed);
    row_change_[static_cast<size_t>(ty)].store(step_, std::memory_order_relaxed);
  }
  // Called by kernels for each tile row they handle, to make the slot the
  // next step marks into ready while the threads are busy anyway.
  void clear_next(int32_t ty);
  // In the run's first step kernels note the tiles of tile row `ty` (word
  // `word` of its mask) that hold an object pixel. The others can never
  // change, since thinning only deletes object pixels: once both buffers
  // have been written in full (from the third step) they are left out.
  bool noting_objects() const { return step_ == 0 && objects_ready_ == objects::noting; }
  void note_objects(int32_t ty, int32_t word, uint64_t bits) {
    objects_[static_cast<size_t>(ty) * words_ + word].fetch_or(bits, std::memory_order_relaxed);
  }
  // Whether `out` lies in one of the run's image buffers.
  bool persistent(const uint8_t* out) const;

 private:
  // The marks of one step, kept for the sixteen latest steps (a tile is
  // active when marked in any of the eight before the current one).
  static constexpr int32_t kSlots = 16;
  // A row's slots lie together: a band reads eight of them at once.
  std::atomic<uint64_t>* slot(int32_t step, int32_t ty) const {
    const auto s = static_cast<size_t>(step & (kSlots - 1));
    return marks_.get() + (static_cast<size_t>(ty) * kSlots + s) * words_;
  }

  int32_t width_, cols_, rows_, words_;
  uintptr_t a_, b_;
  size_t bytes_;
  int32_t step_ = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> marks_;      // rows x kSlots x words
  std::unique_ptr<std::atomic<int32_t>[]> row_change_;  // the latest mark of each tile row
  std::unique_ptr<int32_t[]> active_;                   // active_rows()
  std::unique_ptr<std::atomic<uint64_t>[]> objects_;    // rows x words: note_objects
  // Noted during the run's first step, used once from its third.
  enum class objects { unknown, noting, used } objects_ready_ = objects::unknown;
  std::atomic<bool> enabled_{true};
};

}  // namespace FilterSpace
