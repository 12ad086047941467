#include "engine/fast_kernel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "engine/kernel.h"
#include "engine/kernels.h"
#include "engine/progress.h"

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

// Marks every tile holding a pixel whose neighbourhood the band changed:
// the changed pixels of each word widened by one pixel across, and the tile
// rows above and below when the band's first or last row changed at a tile
// row's edge. Neighbouring words mostly fall into one word of the mask, so
// the bits are gathered and written once per mask word.
void mark_changes(const Band& band, const uint64_t* changed, const uint64_t* evaluated,
                  TileMap& tiles) {
  const filtersettings& f = *band.f;
  const int32_t ty = band.y / TileMap::kTileRows;
  const int32_t bytes = ceil_div(band.w, 8);
  const auto row_changed = [&](int32_t r) {
    return std::memcmp(band.out + static_cast<intptr_t>(r) * f.OutStride,
                       f.InData + static_cast<intptr_t>(band.y + r) * f.InStride + band.x0 / 8,
                       bytes) != 0;
  };
  const bool up = ty > 0 && band.y % TileMap::kTileRows == 0 && row_changed(0);
  const bool down = ty + 1 < tiles.tile_rows() &&
                    (band.y + band.rows) % TileMap::kTileRows == 0 && row_changed(band.rows - 1);
  int32_t pending_word = -1;
  uint64_t pending = 0;
  const auto flush = [&] {
    if (pending == 0) return;
    tiles.mark_changed(ty, pending_word, pending);
    if (up) tiles.mark_changed(ty - 1, pending_word, pending);
    if (down) tiles.mark_changed(ty + 1, pending_word, pending);
    pending = 0;
  };
  const int32_t words = ceil_div(band.w, 64);
  if (band.x0 == 0) {
    // Word k is tile k: the marks of 64 words at a time, without branches
    // on what each word holds. Pixel 0 of a word (its top bit) also touches
    // the tile to the left, pixel 63 the one to the right.
    static_assert(TileMap::kTileWidth == 64);
    const int32_t cols = tiles.columns();
    uint64_t prev = 0;   // mask word c - 1, written once its left edge is known
    uint64_t carry = 0;  // tile 64c, right of word 64c - 1
    int32_t c = 0;
    for (; 64 * c < words; ++c) {
      const int32_t n = std::min(64, words - 64 * c);
      uint64_t any = 0, left = 0, right = 0;
      for (int32_t j = 0; j < n; ++j) {
        const uint64_t bits = changed[64 * c + j];
        any |= uint64_t{bits != 0} << j;
        left |= (bits >> 63) << j;
        right |= (bits & 1) << j;
      }
      const int32_t valid = std::min(64, cols - 64 * c);
      uint64_t marks = any | (left >> 1) | (right << 1) | carry;
      if (valid < 64) marks &= (uint64_t{1} << valid) - 1;
      carry = right >> 63;
      if (c > 0) {
        pending_word = c - 1;
        pending = prev | (left & 1) << 63;
        flush();
      }
      prev = marks;
    }
    if (c > 0) {
      pending_word = c - 1;
      pending = prev;
      flush();
    }
    if (carry != 0 && 64 * c < cols) {
      pending_word = c;
      pending = 1;
      flush();
    }
    return;
  }
  // Only evaluated words can hold changes: their bits are walked, not every word.
  for (int32_t c = 0; 64 * c < words; ++c) {
    for (uint64_t todo = evaluated[c]; todo != 0; todo &= todo - 1) {
      const int32_t k = 64 * c + __builtin_ctzll(todo);
      const uint64_t bits = changed[k];
      if (bits == 0) continue;
      const int64_t start = band.x0 + int64_t{64} * k;
      const auto first =
          static_cast<int32_t>(std::max<int64_t>(0, start + __builtin_clzll(bits) - 1));
      const auto last = static_cast<int32_t>(
          std::min<int64_t>(f.Width - 1, start + 63 - __builtin_ctzll(bits) + 1));
      for (int32_t tx = first / TileMap::kTileWidth; tx <= last / TileMap::kTileWidth; ++tx) {
        if (tx / 64 != pending_word) {
          flush();
          pending_word = tx / 64;
        }
        pending |= uint64_t{1} << (tx % 64);
      }
    }
  }
  flush();
}

// In the run's first step: notes the tiles that hold an object pixel (a 0
// bit) in the band's input rows. Bits past the width may count as objects
// too; that only keeps a tile evaluated. `acc`: scratch of a word per word.
void note_objects(const Band& band, TileMap& tiles, uint64_t* acc) {
  const filtersettings& f = *band.f;
  const int32_t bytes = ceil_div(band.w, 8);
  const int32_t words = ceil_div(band.w, 64);
  const int32_t full = bytes / 8;  // words whose eight bytes lie in the row
  std::fill(acc, acc + words, 0);
  for (int32_t r = 0; r < band.rows; ++r) {
    const uint8_t* row =
        f.InData + static_cast<intptr_t>(band.y + r) * f.InStride + band.x0 / 8;
    for (int32_t k = 0; k < full; ++k) {
      uint64_t v;
      std::memcpy(&v, row + 8 * k, 8);
      acc[k] |= ~v;
    }
    if (full < words) {
      uint64_t v = ~uint64_t{0};
      std::memcpy(&v, row + 8 * full, static_cast<size_t>(bytes - 8 * full));
      acc[full] |= ~v;
    }
  }
  const int32_t ty = band.y / TileMap::kTileRows;
  int32_t pending_word = -1;
  uint64_t pending = 0;
  for (int32_t k = 0; k < words; ++k) {
    if (acc[k] == 0) continue;
    // The word's pixels may straddle two tiles when the band starts off
    // the tile grid.
    const int32_t first = (band.x0 + 64 * k) / TileMap::kTileWidth;
    const auto last = static_cast<int32_t>(
        std::min<int64_t>(band.x0 + int64_t{64} * k + 63, f.Width - 1) / TileMap::kTileWidth);
    for (int32_t tx = first; tx <= last; ++tx) {
      if (tx / 64 != pending_word) {
        if (pending != 0) tiles.note_objects(ty, pending_word, pending);
        pending_word = tx / 64;
        pending = 0;
      }
      pending |= uint64_t{1} << (tx % 64);
    }
  }
  if (pending != 0) tiles.note_objects(ty, pending_word, pending);
}

// Bits t .. t + 63 of a tile row's masks (tile t in bit 0); none past the
// row's end.
uint64_t tile_bits(const uint64_t* masks, int32_t mask_words, int32_t t) {
  const int32_t w = t / 64, s = t % 64;
  const uint64_t lo = w < mask_words ? masks[w] >> s : 0;
  const uint64_t hi = s != 0 && w + 1 < mask_words ? masks[w + 1] << (64 - s) : 0;
  return lo | hi;
}

// Which words of a rectangle to evaluate, one bit per word: those that touch
// an active tile, in groups of four (a vector register's worth) aligned on
// the rectangle's first word, since evaluating a word nothing can change is
// exact and costs less than breaking a vector run into words.
void active_words(const uint64_t* masks, int32_t mask_words, int32_t x0, int32_t words,
                  uint64_t* act) {
  const int32_t t0 = x0 / TileMap::kTileWidth;
  const bool straddles = x0 % TileMap::kTileWidth != 0;  // each word meets two tiles
  for (int32_t c = 0; 64 * c < words; ++c) {
    uint64_t bits = tile_bits(masks, mask_words, t0 + 64 * c);
    if (straddles) bits |= tile_bits(masks, mask_words, t0 + 64 * c + 1);
    bits |= bits >> 1;
    bits |= bits >> 2;
    bits = (bits & 0x1111111111111111ULL) * 0xF;  // a group with one word on: all four
    const int32_t left = words - 64 * c;
    if (left < 64) bits &= (uint64_t{1} << left) - 1;
    act[c] = bits;
  }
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
  tiles.clear_next(ty);
  if (!tiles.row_active(ty)) {
    // Nothing in the whole tile row: the common case late in a run.
    if (copy) copy_words(0, words);
    return 0;
  }
  // The row's active tiles, then the words they make active.
  const int32_t mask_words = tiles.mask_words();
  for (int32_t w = 0; w < mask_words; ++w) active_masks[w] = tiles.active_bits(ty, w);
  uint64_t* const act = active_masks + mask_words;
  active_words(active_masks, mask_words, plain.x0, words, act);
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
  if (deleted > 0) mark_changes(band, changed, act, tiles);
  if (tiles.noting_objects()) note_objects(band, tiles, changed);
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
  const int32_t words = ceil_div(w, 64);
  const int32_t copy_bytes = ceil_div(w, 8);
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
            ? run_band_with_tiles(band, evaluate, *tiles, copy_skipped, changed, masks)
                         : evaluate(band, 0, words);
    // Progress and abort: the band's rows are finished together, so they are
    // reported together, unless a shared semaphore batches the reports (then
    // row by row, as if the rows had been done one by one).
    bool stop = false;
    int32_t done = 0;
    if (updater == nullptr && int64_t{w} * rows <= INT32_MAX) {
      update_filter_status(f, w * rows, nullptr);
      done = rows;
      stop = aborted(f);
    }
    while (done < rows && !stop) {
      update_filter_status(f, w, updater);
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
