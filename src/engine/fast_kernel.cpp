#include "engine/fast_kernel.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/kernel.h"
#include "engine/tile_map.h"
#include "engine/kernel_frame.h"

namespace FilterSpace::fast {

namespace {

// Rows evaluated together when no tile map sets the bands: the vector
// kernel reuses each row's words for three output rows and reads two rows
// more than it writes per band, so taller bands read less.
constexpr int32_t kBandRows = 64;

template <int P>
int32_t portable_band(const Band& b, int32_t k0, int32_t k1) {
  int32_t total = 0;
  for (int32_t r = 0; r < b.rows; ++r) {
    const RowArgs a = row_args(b, r);
    const auto add = [&](int32_t k, uint64_t del) __attribute__((always_inline)) {
      total += popcount64(del);
      if (b.changed != nullptr) b.changed[k] |= del;
    };
    int32_t k = k0;
    for (; k < k1 && !word_is_inside(a, k); ++k) add(k, word_any<P>(a, k));
    for (; k < k1 && word_is_inside(a, k); ++k) add(k, word_inside<P>(a, k));
    for (; k < k1; ++k) add(k, word_any<P>(a, k));
  }
  return total;
}

// The first word from k whose bit differs from `on`, or `words`.
int32_t run_end(const uint64_t* act, int32_t words, int32_t k, bool on) {
  while (k < words) {
    const uint64_t flip = (on ? ~act[k / 64] : act[k / 64]) >> (k % 64);
    if (flip != 0) return std::min(words, k + __builtin_ctzll(flip));
    k += 64 - k % 64;
  }
  return words;
}

// One band with a tile map: runs of words that touch an active tile are
// evaluated; the others keep what the output holds, or get their input
// bytes when the output is not one of the run's image buffers. The tiles
// whose pixels changed are marked afterwards.
int32_t run_band_with_tiles(const Band& plain, BandFunction evaluate, TileMap& tiles, bool copy,
                            uint64_t* changed, uint64_t* active_masks) {
  const filtersettings& f = *plain.f;
  const int32_t ty = plain.y / TileMap::kTileRows;
  const int32_t words = ceil_div(plain.w, 64);
  const int32_t out_bytes = ceil_div(plain.w, 8);
  const auto copy_words = [&](int32_t k0, int32_t k1) {
    const int32_t b0 = 8 * k0, b1 = std::min(out_bytes, 8 * k1);
    for (int32_t r = 0; r < plain.rows; ++r)
      std::memcpy(plain.out + static_cast<intptr_t>(r) * f.OutStride + b0,
                  f.InData + static_cast<intptr_t>(plain.y + r) * f.InStride + plain.x0 / 8 + b0,
                  b1 - b0);
  };
  const int32_t step = f.Step;
  tiles.clear_next(ty, step);
  if (!tiles.row_active(ty, step)) {
    // Nothing in the whole tile row: the common case late in a run.
    if (copy) copy_words(0, words);
    return 0;
  }
  // The row's active tiles, then the words they make active.
  uint64_t* const act = active_masks + tiles.mask_words();
  tiles.active_words(ty, step, plain.x0, words, active_masks, act);
  std::fill(changed, changed + words, 0);
  Band band = plain;
  band.changed = changed;
  int32_t deleted = 0;
  for (int32_t k = 0; k < words;) {
    const bool on = (act[k / 64] >> (k % 64)) & 1;
    const int32_t end = run_end(act, words, k, on);
    if (on)
      deleted += evaluate(band, k, end);
    else if (copy)
      copy_words(k, end);
    k = end;
  }
  const TileMap::band_view view{plain.f, plain.y, plain.rows, plain.out, plain.x0, plain.w};
  if (deleted > 0) tiles.mark_changes(view, changed, act);
  if (TileMap::noting_objects(step)) tiles.note_band_objects(view, changed);
  return deleted;
}

}  // namespace

const BandFunction kPortableBands[8] = {portable_band<0>, portable_band<1>, portable_band<2>,
                                        portable_band<3>, portable_band<4>, portable_band<5>,
                                        portable_band<6>, portable_band<7>};

bool portable64_kernel(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                       Semaphore* updater) {
  return run_bands(f, sx, sy, sw, sh, updater, kPortableBands);
}

bool run_bands(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
               Semaphore* updater, const BandFunction* bands) {
  kernel_rect r;
  if (!clip_kernel_rect(f, sx, sy, sw, sh, r)) return false;
  // The word layout needs a left edge on a whole byte; anything else goes
  // to the reference, which defines the behaviour.
  if (r.x0 % 8 != 0) return FilterCore(f, sx, sy, sw, sh, updater);

  const BandFunction evaluate = bands[f->SubPass];
  const int32_t words = ceil_div(r.w, 64);

  // Skipping is exact only while the buffers follow the map's history; once
  // the host asks to stop, every call evaluates its whole rectangle.
  TileMap* tiles = f->Tiles;
  if (tiles != nullptr && (!tiles->enabled() || abort_requested(*f))) {
    tiles->disable();
    tiles = nullptr;
  }
  const bool copy_skipped = tiles != nullptr && !tiles->persistent(f->OutData);
  // Scratch for the tile path: on the stack for rows of up to 64 Ki pixels
  // (a run calls this for every band of rows), on the heap beyond.
  constexpr int32_t kStackWords = 1024;
  // `masks`: the row's active tiles, then one bit per word of the rectangle.
  uint64_t changed_stack[kStackWords];
  uint64_t masks_stack[2 * (kStackWords / 64 + 1)];
  std::vector<uint64_t> changed_heap, masks_heap;
  uint64_t* changed = changed_stack;
  uint64_t* masks = masks_stack;
  if (tiles != nullptr && (words > kStackWords || tiles->mask_words() > kStackWords / 64 + 1)) {
    changed_heap.resize(static_cast<size_t>(words));
    masks_heap.resize(static_cast<size_t>(tiles->mask_words()) + static_cast<size_t>(words) / 64 +
                      1);
    changed = changed_heap.data();
    masks = masks_heap.data();
  }

  // Bands follow the tile rows of the image when there is a map.
  const auto band_rows = [tiles](int32_t y, int32_t left) {
    return tiles != nullptr ? std::min(left, TileMap::kTileRows - y % TileMap::kTileRows)
                            : std::min(left, kBandRows);
  };
  const auto evaluate_band = [&](int32_t y, int32_t rows, uint8_t* out) -> int64_t {
    const Band band{f, y, rows, out, r.x0, r.w, nullptr};
    return tiles != nullptr
               ? run_band_with_tiles(band, evaluate, *tiles, copy_skipped, changed, masks)
               : evaluate(band, 0, words);
  };
  const auto stopped = [f] {
    if (f->Tiles != nullptr) f->Tiles->disable();
  };
  run_kernel_frame(*f, r, updater, band_rows, evaluate_band, stopped);
  return true;
}

}  // namespace FilterSpace::fast
