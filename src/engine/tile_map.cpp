#include "engine/tile_map.h"

#include <algorithm>
#include <cstring>

#include "util/bit_count.h"
#include "util/sizes.h"

namespace FilterSpace {

namespace {

// Bits t .. t + 63 of a tile row's masks (tile t in bit 0); none past the
// row's end.
uint64_t tile_bits(const uint64_t* masks, int32_t mask_words, int32_t t) {
  const int32_t w = t / 64, s = t % 64;
  const uint64_t lo = w < mask_words ? masks[w] >> s : 0;
  const uint64_t hi = s != 0 && w + 1 < mask_words ? masks[w + 1] << (64 - s) : 0;
  return lo | hi;
}

}  // namespace

TileMap::TileMap(int32_t width, int32_t height, const uint8_t* a, const uint8_t* b,
                 size_t bytes)
    : cols_(ceil_div(width, kTileWidth)),
      rows_(ceil_div(height, kTileRows)),
      words_(ceil_div(cols_, 64)),
      a_(reinterpret_cast<uintptr_t>(a)),
      b_(reinterpret_cast<uintptr_t>(b)),
      bytes_(bytes),
      marks_store_(new std::atomic<uint64_t>[static_cast<size_t>(kSlots) * rows_ * words_ + 7]),
      row_change_(new row_record[static_cast<size_t>(rows_)]),
      active_(new int32_t[static_cast<size_t>(rows_)]),
      reach_(new int32_t[static_cast<size_t>(rows_)]),
      objects_(new std::atomic<uint64_t>[static_cast<size_t>(rows_) * words_]) {
  // Each row's slots start a cache line (they fill whole lines), so the
  // threads of neighbouring rows share none.
  marks_ = marks_store_.get();
  while (reinterpret_cast<uintptr_t>(marks_) % 64 != 0) ++marks_;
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
    row_change_[i].latest.store(-1, std::memory_order_relaxed);
}

void TileMap::begin_step(int32_t step) {
  if (step == 2)
    for (int32_t ty = 0; ty < rows_; ++ty) use_objects(ty);
}

void TileMap::use_objects(int32_t ty) {
  // The first two steps wrote every tile of both buffers. From now on the
  // tiles without an object pixel stay as they are: the marks every tile
  // was given before the run are kept only for the others, and a tile row
  // with none at all is as if never marked (unless a neighbour marked it
  // since: hence the exchange, which leaves a newer mark alone).
  uint64_t any = 0;
  for (int32_t w = 0; w < words_; ++w) {
    const uint64_t held =
        objects_[static_cast<size_t>(ty) * words_ + w].load(std::memory_order_relaxed);
    any |= held;
    for (int32_t before = -8; before < 0; ++before)
      slot(before, ty)[w].fetch_and(held, std::memory_order_relaxed);
  }
  if (any != 0) return;
  int32_t latest = -1;
  row_change_[static_cast<size_t>(ty)].latest.compare_exchange_strong(latest, -kSlots,
                                                                      std::memory_order_relaxed);
}

void TileMap::clear_next(int32_t ty, int32_t step) {
  // The next step's slot holds the marks of fifteen steps ago: no one reads
  // or writes it during this step. A row left uncleared keeps marks that
  // only make tiles active for nothing.
  for (int32_t w = 0; w < words_; ++w) slot(step + 1, ty)[w].store(0, std::memory_order_relaxed);
}

std::span<const int32_t> TileMap::active_rows(int32_t step) {
  size_t n = 0;
  for (int32_t ty = 0; ty < rows_; ++ty) {
    const int32_t latest =
        row_change_[static_cast<size_t>(ty)].latest.load(std::memory_order_relaxed);
    if (latest >= step - 8) {
      active_[n++] = ty;
    } else if (latest >= step - 15) {
      // The next step's slot still holds the marks of fifteen steps ago;
      // a row marked last before that has an empty one already.
      clear_next(ty, step);
    }
  }
  return {active_.get(), n};
}

std::span<const int32_t> TileMap::rows_for_steps(int32_t first, int32_t steps) {
  const int32_t spread = std::max(0, steps - 1);
  const auto active = [&](int32_t ty) { return row_active(ty, first); };
  // Distance to the nearest active row above, then below.
  int32_t last = -spread - 1;
  for (int32_t ty = 0; ty < rows_; ++ty) {
    if (active(ty)) last = ty;
    reach_[static_cast<size_t>(ty)] = ty - last;
  }
  int32_t next = rows_ + spread + 1;
  size_t n = 0;
  for (int32_t ty = rows_ - 1; ty >= 0; --ty) {
    if (active(ty)) next = ty;
    int32_t& reach = reach_[static_cast<size_t>(ty)];
    reach = std::min(reach, next - ty);
    if (reach <= spread) ++n;
  }
  size_t i = 0;
  for (int32_t ty = 0; ty < rows_; ++ty) {
    if (reach_[static_cast<size_t>(ty)] <= spread) {
      active_[i++] = ty;
      continue;
    }
    // Slots that may still hold marks of sixteen steps before: emptied now,
    // before anyone marks into them during these steps.
    if (row_change_[static_cast<size_t>(ty)].latest.load(std::memory_order_relaxed) >= first - 15)
      for (int32_t k = 0; k < steps; ++k) clear_next(ty, first + k);
  }
  return {active_.get(), n};
}

int32_t TileMap::active_tiles(int32_t ty, int32_t step) const {
  // A row's mask words, some at a time, counted with the processor's popcount.
  constexpr int32_t kAtOnce = 16;
  uint64_t words[kAtOnce];
  int64_t n = 0;
  for (int32_t w0 = 0; w0 < words_; w0 += kAtOnce) {
    const int32_t k = std::min(kAtOnce, words_ - w0);
    for (int32_t i = 0; i < k; ++i) words[i] = active_bits(ty, w0 + i, step);
    n += count_bits(words, size_t(k));
  }
  return static_cast<int32_t>(n);
}

bool TileMap::persistent(const uint8_t* out) const {
  const uintptr_t p = reinterpret_cast<uintptr_t>(out);
  return (p >= a_ && p - a_ < bytes_) || (p >= b_ && p - b_ < bytes_);
}

// Marks every tile holding a pixel whose neighbourhood the band changed:
// the changed pixels of each word widened by one pixel across, and the tile
// rows above and below when the band's first or last row changed at a tile
// row's edge. Neighbouring words mostly fall into one word of the mask, so
// the bits are gathered and written once per mask word.
void TileMap::mark_changes(const band_view& band, const uint64_t* changed,
                           const uint64_t* evaluated) {
  const filtersettings& f = *band.f;
  const int32_t ty = band.y / TileMap::kTileRows;
  const int32_t step = f.Step;
  const int32_t bytes = ceil_div(band.w, 8);
  const auto row_changed = [&](int32_t r) {
    return std::memcmp(band.out + static_cast<intptr_t>(r) * f.OutStride,
                       f.InData + static_cast<intptr_t>(band.y + r) * f.InStride + band.x0 / 8,
                       bytes) != 0;
  };
  const bool up = ty > 0 && band.y % TileMap::kTileRows == 0 && row_changed(0);
  const bool down = ty + 1 < rows_ &&
                    (band.y + band.rows) % TileMap::kTileRows == 0 && row_changed(band.rows - 1);
  int32_t pending_word = -1;
  uint64_t pending = 0;
  const auto flush = [&] {
    if (pending == 0) return;
    mark_changed(ty, pending_word, pending, step);
    if (up) mark_changed(ty - 1, pending_word, pending, step);
    if (down) mark_changed(ty + 1, pending_word, pending, step);
    pending = 0;
  };
  const int32_t words = ceil_div(band.w, 64);
  if (band.x0 == 0) {
    // Word k is tile k: the marks of 64 words at a time, without branches
    // on what each word holds. Pixel 0 of a word (its top bit) also touches
    // the tile to the left, pixel 63 the one to the right.
    static_assert(kTileWidth == 64);
    const int32_t cols = cols_;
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
void TileMap::note_band_objects(const band_view& band, uint64_t* acc) {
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
        if (pending != 0) note_objects(ty, pending_word, pending);
        pending_word = tx / 64;
        pending = 0;
      }
      pending |= uint64_t{1} << (tx % 64);
    }
  }
  if (pending != 0) note_objects(ty, pending_word, pending);
}

// Which words of a rectangle to evaluate, one bit per word: those that touch
// an active tile, in groups of four (a vector register's worth) aligned on
// the rectangle's first word, since evaluating a word nothing can change is
// exact and costs less than breaking a vector run into words.
void TileMap::active_words(int32_t ty, int32_t step, int32_t x0, int32_t words, uint64_t* masks,
                           uint64_t* act) const {
  const int32_t mask_words = words_;
  for (int32_t w = 0; w < mask_words; ++w) masks[w] = active_bits(ty, w, step);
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

}  // namespace FilterSpace
