#include "engine/change_check.h"

#include <algorithm>
#include <cstdint>

#include "engine/fast_kernel.h"
#include "engine/kernel.h"
#include "engine/tile_map.h"
#include "util/sizes.h"

namespace FilterSpace::fast {

namespace {

#include "engine/change_check_match.inc"

// any_hit against the masks, for every neighbourhood: the 256 neighbour
// bytes with an object centre, and with a background one (never a match).
constexpr bool any_hit_is_the_eight_tests() {
  for (unsigned centre = 0; centre < 2; ++centre) {
    for (unsigned nb = 0; nb < 256; ++nb) {
      const auto in = [nb](int bit) { return (nb >> bit) & 1 ? ~uint64_t{0} : uint64_t{0}; };
      const uint64_t c = centre != 0 ? ~uint64_t{0} : 0;
      const bool got =
          any_hit<uint64_t>(in(7), in(6), in(5), in(4), in(3), in(2), in(1), in(0), c) != 0;
      bool want = false;
      for (size_t p = 0; p < 8; ++p)
        want = want || (centre == 0 &&
                        static_cast<uint8_t>((nb ^ ObjectMasks[p]) | DontCareMasks[p]) == 0xFF);
      if (got != want) return false;
    }
  }
  return true;
}
static_assert(any_hit_is_the_eight_tests(), "the combined test must be the eight elements' tests");

// Rows per band without a map, as with one: a band's rows, which each word
// column reads from top to bottom, stay in the first-level cache for the
// columns after it (bands of 64 rows took 1.5 times as long).
constexpr int32_t kCheckRows = TileMap::kTileRows;

}  // namespace

bool run_check(const filtersettings* f, int32_t y, int32_t rows, CheckBand band) {
  int32_t y0, y1;
  if (!clip_check_rows(f, y, rows, y0, y1)) return false;
  const TileMap* tiles = f->Tiles != nullptr && f->Tiles->enabled() ? f->Tiles : nullptr;
  // With a map, word k of a row is tile k of its tile row.
  static_assert(TileMap::kTileWidth == 64);
  const int32_t words = ceil_div(f->Width, 64);
  const int32_t step = f->Step;
  const int32_t tall = tiles != nullptr ? TileMap::kTileRows : kCheckRows;
  for (int32_t yb = y0; yb < y1;) {
    const auto end = static_cast<int32_t>(std::min<int64_t>(y1, (int64_t{yb} / tall + 1) * tall));
    const int32_t n = end - yb;
    if (tiles == nullptr) {
      if (band(*f, yb, n, 0, words)) return true;
    } else {
      const int32_t ty = yb / TileMap::kTileRows;
      if (tiles->row_active(ty, step)) {
        // Each run of active tiles in one go.
        for (int32_t m = 0; m < tiles->mask_words(); ++m) {
          uint64_t bits = tiles->active_bits(ty, m, step);
          while (bits != 0) {
            const int32_t first = __builtin_ctzll(bits);
            const uint64_t from = bits >> first;
            const int32_t length = ~from == 0 ? 64 - first : __builtin_ctzll(~from);
            const int32_t k0 = 64 * m + first;
            const int32_t k1 = std::min(words, k0 + length);
            if (k0 < k1 && band(*f, yb, n, k0, k1)) return true;
            bits = first + length >= 64 ? 0 : bits & (~uint64_t{0} << (first + length));
          }
        }
      }
    }
    yb = end;
  }
  return false;
}

// Each word top to bottom, its rows in registers: each input row is
// fetched once for the three rows it takes part in.
bool portable_check_band(const filtersettings& f, int32_t y, int32_t rows, int32_t k0, int32_t k1) {
  const intptr_t stride = f.InStride;
  const auto row = [&](int32_t yy) __attribute__((always_inline)) {
    return yy >= 0 && yy < f.Height ? f.InData + static_cast<intptr_t>(yy) * stride : nullptr;
  };
  for (int32_t k = k0; k < k1; ++k) {
    const int32_t q = 64 * k;
    Neighbours N = fetch(row(y - 1), f.Width, q);
    Neighbours C = fetch(row(y), f.Width, q);
    uint64_t found = 0;
    for (int32_t r = 0; r < rows; ++r) {
      const Neighbours S = fetch(row(y + r + 1), f.Width, q);
      found |=
          any_hit(N.west, N.centre, N.east, C.west, C.east, S.west, S.centre, S.east, C.centre);
      N = C;
      C = S;
    }
    if (found != 0) return true;
  }
  return false;
}

bool portable64_changes(const filtersettings* f, int32_t y, int32_t rows) {
  return run_check(f, y, rows, portable_check_band);
}

}  // namespace FilterSpace::fast
