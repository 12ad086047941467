// The run's record of the tiles nothing can change in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/filtersettings.h"

namespace FilterSpace {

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

  // Steps are the sub-passes counted over the run from 0; every tile is
  // active during the first eight. A kernel call works at the step its
  // record's `Step` names, so calls at different steps may run at once as
  // long as each tile row's neighbours are done with the step before.
  //
  // Prepares step `step` for a driver that runs it as one whole sub-pass:
  // at step 2, the objects noted in step 0 put to use in every row.
  void begin_step(int32_t step);
  // From now on every call evaluates the whole rectangle (after an abort the
  // buffers no longer follow the history the map relies on).
  void disable() { enabled_.store(false, std::memory_order_relaxed); }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  // The tile rows holding an active tile at `step`, in order. The next
  // step's slot of each other row is made ready, as a kernel does for the
  // rows it handles, so a caller may leave those rows out.
  std::span<const int32_t> active_rows(int32_t step);

  // The tile rows that may hold an active tile in any of the `steps` steps
  // from `first`, in order, for a caller that runs those steps row by row
  // (each tile row at a step once its neighbours are done with the one
  // before): the rows active at `first` and those within steps - 1 rows of
  // one, since marks spread by one tile row a step. The slots those steps
  // mark into are made ready for every other row, so they may be left out.
  std::span<const int32_t> rows_for_steps(int32_t first, int32_t steps);
  // Active tiles of tile row `ty` at `step`.
  int32_t active_tiles(int32_t ty, int32_t step) const;

  int32_t columns() const { return cols_; }
  int32_t tile_rows() const { return rows_; }
  // Words of a tile row's bit masks: tile tx is bit tx % 64 of word tx / 64.
  int32_t mask_words() const { return words_; }

  // A tile marked during the current step may read as active or not; either
  // is exact, since evaluating a tile nothing can change changes nothing.
  bool active(int32_t tx, int32_t ty, int32_t step) const {
    return (active_bits(ty, tx / 64, step) >> (tx % 64)) & 1;
  }
  // The active tiles of word `word` of tile row `ty`'s mask.
  uint64_t active_bits(int32_t ty, int32_t word, int32_t step) const {
    uint64_t bits = 0;
    for (int32_t back = 1; back <= 8; ++back)
      bits |= slot(step - back, ty)[word].load(std::memory_order_relaxed);
    return bits;
  }
  // Whether any tile of tile row `ty` is active. A neighbour marking the
  // row during the same step may make it read active: that is exact too.
  bool row_active(int32_t ty, int32_t step) const {
    return row_change_[static_cast<size_t>(ty)].latest.load(std::memory_order_relaxed) >= step - 8;
  }
  // Called by kernels (any thread) for the tiles of word `word` of tile row
  // `ty`'s mask that hold a pixel next to (or at) one they deleted.
  // Marks already there are not written again: neighbouring rows' marks
  // share cache lines between the threads that handle them.
  void mark_changed(int32_t ty, int32_t word, uint64_t bits, int32_t step) {
    std::atomic<uint64_t>& marks = slot(step, ty)[word];
    if ((marks.load(std::memory_order_relaxed) & bits) != bits)
      marks.fetch_or(bits, std::memory_order_relaxed);
    std::atomic<int32_t>& latest = row_change_[static_cast<size_t>(ty)].latest;
    if (latest.load(std::memory_order_relaxed) != step)
      latest.store(step, std::memory_order_relaxed);
  }
  // Called by kernels for each tile row they handle, to make the slot the
  // next step marks into ready while the threads are busy anyway.
  void clear_next(int32_t ty, int32_t step);
  // In the run's first step kernels note the tiles of tile row `ty` (word
  // `word` of its mask) that hold an object pixel. The others can never
  // change, since thinning only deletes object pixels: once both buffers
  // have been written in full (from the third step) they are left out,
  // row by row (use_objects), before the row's first call of step 2.
  static bool noting_objects(int32_t step) { return step == 0; }
  void note_objects(int32_t ty, int32_t word, uint64_t bits) {
    objects_[static_cast<size_t>(ty) * words_ + word].fetch_or(bits, std::memory_order_relaxed);
  }
  // Drops the marks the run started with from the tiles of tile row `ty`
  // that held no object pixel in step 0. Call it for the row before any
  // call of step 2 evaluates it, once step 0 is done for the row; calling
  // it again, or while neighbours of the row mark it in step 2, is harmless.
  void use_objects(int32_t ty);
  // Whether `out` lies in one of the run's image buffers.
  bool persistent(const uint8_t* out) const;

  // A kernel's band of rows: image rows y .. y + rows - 1 of the columns
  // x0 .. x0 + w - 1 (x0 a multiple of 8), output rows from `out`.
  struct band_view {
    const filtersettings* f;
    int32_t y, rows;
    const uint8_t* out;
    int32_t x0, w;
  };
  // Marks every tile holding a pixel whose neighbourhood the band changed,
  // at the step of the band's record.
  // `changed`: per 64-pixel word of the band, the bits deleted in any of its
  // rows; `evaluated`: one bit per word, those the kernel evaluated.
  void mark_changes(const band_view& band, const uint64_t* changed, const uint64_t* evaluated);
  // In the run's first step: notes the tiles that hold an object pixel in
  // the band's input rows. `acc`: scratch of one word per 64-pixel word.
  void note_band_objects(const band_view& band, uint64_t* acc);
  // Which words of a rectangle row in tile row `ty` to evaluate, one bit per
  // word into `act`; `masks` is scratch of mask_words() words.
  void active_words(int32_t ty, int32_t step, int32_t x0, int32_t words, uint64_t* masks,
                    uint64_t* act) const;

 private:
  // The marks of one step, kept for the sixteen latest steps (a tile is
  // active when marked in any of the eight before the current one).
  static constexpr int32_t kSlots = 16;
  // A row's slots lie together: a band reads eight of them at once.
  std::atomic<uint64_t>* slot(int32_t step, int32_t ty) const {
    const auto s = static_cast<size_t>(step & (kSlots - 1));
    return marks_ + (static_cast<size_t>(ty) * kSlots + s) * words_;
  }

  int32_t cols_, rows_, words_;
  uintptr_t a_, b_;
  size_t bytes_;
  std::unique_ptr<std::atomic<uint64_t>[]> marks_store_;
  std::atomic<uint64_t>* marks_ = nullptr;  // rows x kSlots x words, in marks_store_
  // The latest mark of each tile row, on a line of its own: a row's thread
  // and its neighbours' write it at every step.
  struct alignas(64) row_record {
    std::atomic<int32_t> latest;
  };
  std::unique_ptr<row_record[]> row_change_;
  std::unique_ptr<int32_t[]> active_;                   // active_rows(), rows_for_steps()
  std::unique_ptr<int32_t[]> reach_;                    // rows_for_steps(): rows to the nearest active
  std::unique_ptr<std::atomic<uint64_t>[]> objects_;    // rows x words: note_objects
  std::atomic<bool> enabled_{true};
};

}  // namespace FilterSpace
