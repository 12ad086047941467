#include "engine/fast_kernel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "engine/kernel.h"
#include "engine/kernels.h"
#include "plugin/image_filter.h"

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
    const auto add = [&](int32_t k, uint64_t del) {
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

bool aborted(const filtersettings* f) {
  return f->KillSignal != nullptr &&
         std::atomic_ref<int32_t>(*f->KillSignal).load(std::memory_order_relaxed) != 0;
}

struct TileSpan {
  int32_t first, last;
};

// The tile columns words k0 .. k1 - 1 of a rectangle touch.
TileSpan tiles_of_words(int32_t k0, int32_t k1, int32_t x0, int32_t w) {
  const int32_t start = x0 + 64 * k0;
  const int32_t end = std::min(x0 + 64 * k1, x0 + w);  // one past the last pixel
  return {start / TileMap::kTileWidth, (end - 1) / TileMap::kTileWidth};
}

constexpr int32_t kWordGroup = 4;

// Marks every tile holding a pixel whose neighbourhood the band changed:
// the changed pixels of each word widened by one pixel across, and the tile
// rows above and below when the band's first or last row changed at a tile
// row's edge.
void mark_changes(const Band& band, const uint64_t* changed, TileMap& tiles) {
  const filtersettings& f = *band.f;
  const int32_t ty = band.y / TileMap::kTileRows;
  const int32_t bytes = (band.w + 7) / 8;
  const auto row_changed = [&](int32_t r) {
    return std::memcmp(band.out + static_cast<intptr_t>(r) * f.OutStride,
                       f.InData + static_cast<intptr_t>(band.y + r) * f.InStride + band.x0 / 8,
                       bytes) != 0;
  };
  const bool up = ty > 0 && band.y % TileMap::kTileRows == 0 && row_changed(0);
  const bool down = ty + 1 < tiles.tile_rows() &&
                    (band.y + band.rows) % TileMap::kTileRows == 0 && row_changed(band.rows - 1);
  const int32_t words = (band.w + 63) / 64;
  for (int32_t k = 0; k < words; ++k) {
    const uint64_t bits = changed[k];
    if (bits == 0) continue;
    const int32_t start = band.x0 + 64 * k;
    const int32_t first = std::max(0, start + __builtin_clzll(bits) - 1);
    const int32_t last = std::min(f.Width - 1, start + 63 - __builtin_ctzll(bits) + 1);
    for (int32_t tx = first / TileMap::kTileWidth; tx <= last / TileMap::kTileWidth; ++tx) {
      tiles.mark_changed(tx, ty);
      if (up) tiles.mark_changed(tx, ty - 1);
      if (down) tiles.mark_changed(tx, ty + 1);
    }
  }
}

// One band with a tile map: runs of words that touch an active tile are
// evaluated; the others keep what the output holds, or get their input
// bytes when the output is not one of the run's image buffers. The tiles
// whose pixels changed are marked afterwards.
int32_t run_band_with_tiles(const Band& plain, BandFunction evaluate, TileMap& tiles, bool copy,
                            uint64_t* changed, uint8_t* active_words) {
  const filtersettings& f = *plain.f;
  const int32_t ty = plain.y / TileMap::kTileRows;
  const int32_t words = (plain.w + 63) / 64;
  const int32_t out_bytes = (plain.w + 7) / 8;
  if (!tiles.row_active(ty)) {
    // Nothing in the whole tile row: the common case late in a run.
    if (copy)
      for (int32_t r = 0; r < plain.rows; ++r)
        std::memcpy(plain.out + static_cast<intptr_t>(r) * f.OutStride,
                    f.InData + static_cast<intptr_t>(plain.y + r) * f.InStride + plain.x0 / 8,
                    out_bytes);
    return 0;
  }
  std::fill(changed, changed + words, 0);
  Band band = plain;
  band.changed = changed;
  // Each word's activity once, then runs of equal activity. Words go in
  // groups of four, a vector register's worth: evaluating a word nothing can
  // change is exact and costs less than breaking a vector run into words.
  uint8_t* const on = active_words;
  for (int32_t g = 0; g < words; g += kWordGroup) {
    const int32_t g_end = std::min(words, g + kWordGroup);
    const TileSpan t = tiles_of_words(g, g_end, band.x0, band.w);
    // All tiles looked at, without an early way out: a branch per tile
    // that goes either way costs more than the loads.
    bool any = false;
    for (int32_t tx = t.first; tx <= t.last; ++tx) any |= tiles.active(tx, ty);
    std::fill(on + g, on + g_end, static_cast<uint8_t>(any));
  }
  int32_t deleted = 0;
  for (int32_t k = 0; k < words;) {
    int32_t end = k + 1;
    while (end < words && on[end] == on[k]) ++end;
    if (on[k]) {
      deleted += evaluate(band, k, end);
    } else if (copy) {
      const int32_t b0 = 8 * k, b1 = std::min(out_bytes, 8 * end);
      for (int32_t r = 0; r < band.rows; ++r)
        std::memcpy(band.out + static_cast<intptr_t>(r) * f.OutStride + b0,
                    f.InData + static_cast<intptr_t>(band.y + r) * f.InStride + band.x0 / 8 + b0,
                    b1 - b0);
    }
    k = end;
  }
  if (deleted > 0) mark_changes(band, changed, tiles);
  return deleted;
}

int64_t count_deleted(const uint8_t* in, const uint8_t* out, int32_t bytes) {
  int64_t n = 0;
  for (int32_t i = 0; i < bytes; ++i) n += __builtin_popcount(static_cast<uint8_t>(in[i] ^ out[i]));
  return n;
}

}  // namespace

const BandFunction kPortableBands[8] = {portable_band<0>, portable_band<1>, portable_band<2>,
                                        portable_band<3>, portable_band<4>, portable_band<5>,
                                        portable_band<6>, portable_band<7>};

bool run_bands(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
               Semaphore* updater, const BandFunction* bands) {
  // The word layout needs a left edge on a whole byte; anything unusual goes
  // to the reference, which defines the behaviour.
  if (f == nullptr || f->InData == nullptr || f->Width < 1 || f->Height < 1 || f->SubPass < 0 ||
      f->SubPass > 7)
    return FilterCore(f, sx, sy, sw, sh, updater);
  const int32_t width = f->Width;
  const int32_t height = f->Height;
  const int32_t x0 = std::clamp(sx, 0, width - 1);
  const int32_t y0 = std::clamp(sy, 0, height - 1);
  if (x0 % 8 != 0) return FilterCore(f, sx, sy, sw, sh, updater);
  const int32_t w = sw < 1 ? width - x0 : std::min(sw, width - x0);
  const int32_t h = sh < 1 ? height - y0 : std::min(sh, height - y0);

  const BandFunction evaluate = bands[f->SubPass];
  const int32_t words = (w + 63) / 64;
  const int32_t copy_bytes = (w + 7) / 8;
  const auto in_row = [f, x0](int32_t y) {
    return f->InData + static_cast<intptr_t>(y) * f->InStride + x0 / 8;
  };
  const auto out_row = [f](int32_t r) {
    return f->OutData + static_cast<intptr_t>(r) * f->OutStride;
  };

  // Skipping is exact only while the buffers follow the map's history; once
  // the host asks to stop, every call evaluates its whole rectangle.
  TileMap* tiles = f->Tiles;
  if (tiles != nullptr && (!tiles->enabled() || aborted(f))) {
    tiles->disable();
    tiles = nullptr;
  }
  const bool copy_skipped = tiles != nullptr && !tiles->persistent(f->OutData);
  // Scratch for the tile path: on the stack for rows of up to 64 Ki pixels
  // (a run calls this for every band of rows), on the heap beyond.
  constexpr int32_t kStackWords = 1024;
  uint64_t changed_stack[kStackWords];
  uint8_t active_stack[kStackWords];
  std::vector<uint64_t> changed_heap;
  std::vector<uint8_t> active_heap;
  uint64_t* changed = changed_stack;
  uint8_t* active_words = active_stack;
  if (tiles != nullptr && words > kStackWords) {
    changed_heap.resize(static_cast<size_t>(words));
    active_heap.resize(static_cast<size_t>(words));
    changed = changed_heap.data();
    active_words = active_heap.data();
  }

  int64_t deleted = 0;
  int32_t r = 0;
  while (r < h) {
    // Bands follow the tile rows of the image when there is a map.
    const int32_t y = y0 + r;
    // With the abort already raised only the first row is processed.
    const int32_t rows = r == 0 && aborted(f) ? 1
                         : tiles != nullptr
                             ? std::min(h - r, TileMap::kTileRows - y % TileMap::kTileRows)
                             : std::min(h - r, kBandRows);
    const Band band{f, y, rows, out_row(r), x0, w, nullptr};
    const int32_t band_deleted =
        tiles != nullptr
            ? run_band_with_tiles(band, evaluate, *tiles, copy_skipped, changed, active_words)
                         : evaluate(band, 0, words);
    // Progress and abort: the band's rows are finished together, so they are
    // reported together, unless a shared semaphore batches the reports (then
    // row by row, as if the rows had been done one by one).
    bool stop = false;
    int32_t done = 0;
    if (updater == nullptr && int64_t{w} * rows <= INT32_MAX) {
      ImageFilterBase::UpdateFilterStatus(f, w * rows, nullptr);
      done = rows;
      stop = aborted(f);
    }
    while (done < rows && !stop) {
      ImageFilterBase::UpdateFilterStatus(f, w, updater);
      ++done;
      stop = aborted(f);
    }
    r += done;
    if (!stop) {
      deleted += band_deleted;
    } else {
      // Only the rows done count: their deletions are the bits the output
      // has set that the input has not.
      for (int32_t i = 0; i < done; ++i)
        deleted += count_deleted(in_row(y + i), out_row(r - done + i), copy_bytes);
      if (f->Tiles != nullptr) f->Tiles->disable();
      // The rows left out keep their input, so the output stays a whole image.
      for (; r < h; ++r) std::memcpy(out_row(r), in_row(y0 + r), copy_bytes);
    }
  }
  if (f->ChangeCounters != nullptr)
    f->ChangeCounters[f->TaskIndex] += static_cast<int32_t>(deleted);
  return true;
}

}  // namespace FilterSpace::fast
