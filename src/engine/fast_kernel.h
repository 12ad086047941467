// Word-parallel thinning kernels: the hit-or-miss test of one sub-pass
// evaluated for 64 pixels (or a vector register's worth) at once on the
// packed rows. They keep the reference kernel's contract to the bit: same
// output bytes, same deletion counts, same progress and abort handling.
// Internal to the engine; the registry (kernels.h) is the public face.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/filtersettings.h"
#include "engine/kernel.h"
#include "util/sizes.h"

namespace FilterSpace {

class TileMap;

namespace fast {

// One row of a rectangle, as the word evaluators see it.
struct RowArgs {
  const uint8_t* n;  // input row y - 1, or null above the image
  const uint8_t* c;  // input row y
  const uint8_t* s;  // input row y + 1, or null below the image
  uint8_t* out;      // output row of the rectangle (its byte 0 holds pixel x0)
  int32_t width;     // image width in pixels
  int32_t x0;        // rectangle's left pixel, a multiple of 8
  int32_t w;         // rectangle's width in pixels
};

// A band of consecutive rows of a rectangle.
struct Band {
  const filtersettings* f;
  int32_t y;        // first image row of the band
  int32_t rows;     // rows in the band
  uint8_t* out;     // output row of the band's first row
  int32_t x0, w;    // the rectangle's columns
  uint64_t* changed;  // or null; per word k: the bits deleted in any band row are ORed in
};

// Evaluates words k0 .. k1 - 1 (word k holds pixels x0 + 64k ...) of every
// row of a band, writes their output bytes (never past (w + 7) / 8 in a row)
// and returns how many pixels it deleted (and marks them in `changed`).
using BandFunction = int32_t (*)(const Band& b, int32_t k0, int32_t k1);

// Runs one kernel call with the given band evaluators (one per sub-pass) in
// the frame every kernel shares (engine/kernel_frame.h); the reference
// kernel takes a left edge inside a byte, which the word layout cannot.
bool run_bands(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
               Semaphore* updater, const BandFunction* bands);

// Band evaluators of the portable 64-bit kernel, of the AVX2 kernel and of
// the AVX-512 kernel (which hands what is too narrow for it to AVX2's).
extern const BandFunction kPortableBands[8];
extern const BandFunction kAvx2Bands[8];
extern const BandFunction kAvx512Bands[8];
extern const BandFunction kAvx512BlockBands[8];  // long runs, for kAvx512Bands
// The fewest words a run handed to kAvx512BlockBands has: runs this long are
// faster column by column over whole rows; shorter ones, most of what a tile
// map asks for late in a run, are faster row by row.
inline constexpr int32_t kAvx512BlocksFrom = 32;
bool avx2_supported();
bool avx512_supported();

// The kernels' entry points, of the shape KernelFunction (each in the file
// of its band evaluators).
bool portable64_kernel(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                       Semaphore* updater);
bool avx2_kernel(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                 Semaphore* updater);
bool avx512_kernel(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                   Semaphore* updater);

inline RowArgs row_args(const Band& b, int32_t r) {
  const filtersettings& f = *b.f;
  const int32_t y = b.y + r;
  const uint8_t* c = f.InData + static_cast<intptr_t>(y) * f.InStride;
  return {y > 0 ? c - f.InStride : nullptr, c, y + 1 < f.Height ? c + f.InStride : nullptr,
          b.out + static_cast<intptr_t>(r) * f.OutStride, f.Width, b.x0, b.w};
}

// ---- Pieces the three word kernels share ----------------------------------

// A population count that stays an instruction where the target has one
// and is a handful of shifts where it has not (no library call per word).
inline int32_t popcount64(uint64_t v) {
#if defined(__POPCNT__)
  return __builtin_popcountll(v);
#else
  v = v - ((v >> 1) & 0x5555555555555555ULL);
  v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int32_t>((v * 0x0101010101010101ULL) >> 56);
#endif
}

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline void store_be64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Up to 8 bytes of `row` from byte b, but none at or past byte `row_bytes`;
// missing bytes read as `fill`.
inline uint64_t load_partial(const uint8_t* row, int32_t b, int32_t row_bytes, uint8_t fill) {
  uint64_t v = 0;
  for (int32_t i = 0; i < 8; ++i)
    v = (v << 8) | (b + i < row_bytes ? row[b + i] : fill);
  return v;
}

// The 64 pixels from pixel q (a multiple of 8) of `row`, pixel q in the
// most significant bit; pixels outside the image read as background (1).
inline uint64_t load_pixels(const uint8_t* row, int32_t width, int32_t q) {
  if (row == nullptr || q >= width) return ~uint64_t{0};
  const int32_t row_bytes = ceil_div(width, 8);
  const int32_t b = q / 8;
  uint64_t v = b + 8 <= row_bytes ? load_be64(row + b) : load_partial(row, b, row_bytes, 0xFF);
  const int32_t inside = width - q;
  if (inside < 64) v |= ~uint64_t{0} >> inside;
  return v;
}

// x is 64-bit: callers ask for the pixel just past a word, which may lie
// beyond INT32_MAX.
inline uint64_t pixel_bit(const uint8_t* row, int32_t width, int64_t x) {
  if (row == nullptr || x < 0 || x >= width) return 1;
  return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

// A row's word at pixel q with its west and east neighbours shifted in.
struct Neighbours {
  uint64_t west, centre, east;
};

inline Neighbours fetch(const uint8_t* row, int32_t width, int32_t q) {
  if (row == nullptr) return {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
  uint64_t c, wbit, ebit;
  if (q >= 8 && int64_t{q} + 72 <= width) {  // everything needed lies inside the image
    c = load_be64(row + q / 8);
    wbit = row[q / 8 - 1] & 1;
    ebit = row[q / 8 + 8] >> 7;
  } else {
    c = load_pixels(row, width, q);
    wbit = pixel_bit(row, width, q - 1);
    ebit = pixel_bit(row, width, int64_t{q} + 64);
  }
  return {(c >> 1) | (wbit << 63), c, (c << 1) | ebit};
}

#include "engine/fast_kernel_match.inc"

// The word evaluators return the word's deletions as bits.

// One 64-pixel word with every edge case handled: image edges, the
// rectangle's last partial word, and the input bits past the image's right
// edge that share the last byte (copied, never changed).
template <int P>
[[gnu::always_inline]] inline uint64_t word_any(const RowArgs& a, int32_t k) {
  const int32_t q = a.x0 + 64 * k;
  const Neighbours N = fetch(a.n, a.width, q);
  const Neighbours C = fetch(a.c, a.width, q);
  const Neighbours S = fetch(a.s, a.width, q);
  uint64_t del = hit<P>(N.west, N.centre, N.east, C.west, C.east, S.west, S.centre, S.east,
                        C.centre);
  const int32_t left = a.w - 64 * k;  // rectangle pixels in this word
  if (left < 64) del &= ~(~uint64_t{0} >> left);
  uint64_t out = C.centre | del;
  const int32_t inside = a.width - q;
  const int32_t row_bytes = ceil_div(a.width, 8);
  if (inside < 64) {
    const uint64_t outside = ~uint64_t{0} >> inside;
    out = (out & ~outside) | (load_partial(a.c, q / 8, row_bytes, 0xFF) & outside);
  }
  const int32_t out_bytes = ceil_div(a.w, 8) - 8 * k;
  if (out_bytes >= 8) {
    store_be64(a.out + 8 * k, out);
  } else {
    for (int32_t i = 0; i < out_bytes; ++i)
      a.out[8 * k + i] = static_cast<uint8_t>(out >> (56 - 8 * i));
  }
  return del;
}

// A word whose neighbours all lie inside the image and whose pixels all lie
// inside the rectangle: no checks at all.
template <int P>
inline uint64_t word_inside(const RowArgs& a, int32_t k) {
  const int32_t b = a.x0 / 8 + 8 * k;
  const auto three = [b](const uint8_t* row) {
    const uint64_t c = load_be64(row + b);
    return Neighbours{(c >> 1) | (uint64_t{row[b - 1]} << 63), c, (c << 1) | (row[b + 8] >> 7)};
  };
  const Neighbours N = three(a.n), C = three(a.c), S = three(a.s);
  const uint64_t del = hit<P>(N.west, N.centre, N.east, C.west, C.east, S.west, S.centre,
                              S.east, C.centre);
  store_be64(a.out + 8 * k, C.centre | del);
  return del;
}

// Whether word_inside may take word k of this row.
inline bool word_is_inside(const RowArgs& a, int32_t k) {
  const int32_t q = a.x0 + 64 * k;
  return a.n != nullptr && a.s != nullptr && q >= 8 && int64_t{q} + 72 <= a.width &&
         int64_t{64} * (k + 1) <= a.w;
}

}  // namespace fast
}  // namespace FilterSpace
