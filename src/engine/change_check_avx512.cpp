// The AVX-512 kernel's change check: eight words (512 pixels) per step,
// all eight elements at once. Compiled for AVX-512F/BW/VL through target
// attributes like the kernel, and only called where that kernel runs.
#include "engine/change_check.h"

#include "engine/fast_kernel.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>

#include "engine/avx512_target_begin.inc"

namespace FilterSpace::fast {

namespace {

#include "engine/change_check_match.inc"

#include "engine/avx512_words.inc"
#include "engine/column_walk.inc"

// All eight elements' tests for the middle row of three (__m512i takes the
// bitwise operators any_hit uses).
inline __m512i hit(const Neighbours8& N, const Neighbours8& C, const Neighbours8& S) {
  return any_hit(N.west, N.centre, N.east, C.west, C.east, S.west, S.centre, S.east, C.centre);
}

// Words a .. a + 7 of rows y .. y + rows - 1, top to bottom with the rows
// in registers: whether any element matches.
template <bool Edge>
bool column_changes(const filtersettings& f, int32_t y, int32_t rows, int32_t a) {
  const int32_t q = 64 * a;
  const intptr_t stride = f.InStride;
  const auto fetch = [&](int32_t yy) __attribute__((always_inline)) {
    return fetch8_at<Edge>(f.InData + static_cast<intptr_t>(yy) * stride, f.Width, q);
  };
  const __m512i ones = _mm512_set1_epi64(-1);
  const Neighbours8 outside{ones, ones, ones};
  Neighbours8 N = y > 0 ? fetch(y - 1) : outside;
  Neighbours8 C = fetch(y);
  __m512i found = _mm512_setzero_si512();
  for (int32_t r = 0; r < rows; ++r) {
    const Neighbours8 S = y + r + 1 < f.Height ? fetch(y + r + 1) : outside;
    found |= hit(N, C, S);
    N = C;
    C = S;
  }
  return _mm512_test_epi64_mask(found, found) != 0;
}

// Interior columns a0, a0 + 8, ... (count of them) two rows at a time, left
// to right, so memory is read as streams: the four input rows two output
// rows need are fetched again for each pair, from the first-level cache
// (twice as fast on large images as going down each column, and a third
// fewer fetches than a row at a time).
bool rows_changes(const filtersettings& f, int32_t y, int32_t rows, int32_t a0, int32_t count) {
  const intptr_t stride = f.InStride;
  const __m512i ones = _mm512_set1_epi64(-1);
  const Neighbours8 outside{ones, ones, ones};
  __m512i found = _mm512_setzero_si512();
  for (int32_t r = 0; r < rows; r += 2) {
    const int32_t yy = y + r;
    const uint8_t* const c = f.InData + static_cast<intptr_t>(yy) * stride + 8 * a0;
    const bool above = yy > 0, below = yy + 1 < f.Height, pair = r + 1 < rows;
    const bool below_pair = yy + 2 < f.Height;
    for (int32_t j = 0; j < count; ++j) {
      const Neighbours8 N = above ? fetch8(c - stride + 64 * j) : outside;
      const Neighbours8 C = fetch8(c + 64 * j);
      const Neighbours8 S = below ? fetch8(c + stride + 64 * j) : outside;
      found |= hit(N, C, S);
      if (pair) found |= hit(C, S, below_pair ? fetch8(c + 2 * stride + 64 * j) : outside);
    }
  }
  return _mm512_test_epi64_mask(found, found) != 0;
}

bool avx512_check_band(const filtersettings& f, int32_t y, int32_t rows, int32_t k0, int32_t k1) {
  // Columns of eight words lying wholly inside the image, the last one
  // moved left to end at the image's last whole word (words checked twice
  // only check more). Images narrower than eight words go to AVX2, the
  // partial last word to the portable check.
  const int32_t image_words = f.Width / 64;
  if (image_words < 8) return avx2_check_band(f, y, rows, k0, k1);
  const int32_t kf = std::min(k1, image_words);
  const int32_t row_bytes = ceil_div(f.Width, 8);
  const auto edge = [row_bytes](int32_t a) { return a == 0 || 8 * a + 64 >= row_bytes; };
  const auto column = [&](int32_t k) {
    const int32_t a = std::min(k, image_words - 8);
    return edge(a) ? column_changes<true>(f, y, rows, a) : column_changes<false>(f, y, rows, a);
  };
  // The edge columns and the few left over go down their columns, the
  // interior ones in between row by row.
  const auto together = [&](int32_t k, int32_t count) {
    return rows_changes(f, y, rows, k, count);
  };
  if (walk_columns<8>(k0, kf, 2, edge, column, together)) return true;
  return kf < k1 && portable_check_band(f, y, rows, kf, k1);
}

}  // namespace

bool avx512_changes(const filtersettings* f, int32_t y, int32_t rows) {
  return run_check(f, y, rows, avx512_check_band);
}

}  // namespace FilterSpace::fast

#include "engine/avx512_target_end.inc"

#else  // not x86: never chosen, but the registry links

namespace FilterSpace::fast {
bool avx512_changes(const filtersettings* f, int32_t y, int32_t rows) {
  return run_check(f, y, rows, portable_check_band);
}
}  // namespace FilterSpace::fast

#endif
