// The AVX2 kernel: four 64-bit words per step. Compiled for AVX2 through
// target attributes, so the rest of the library keeps the baseline
// instruction set; the registry runs it only where the processor has AVX2.
#include "engine/fast_kernel.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
#endif

namespace FilterSpace::fast {

namespace {

// Compiled here again, for AVX2.
#include "engine/fast_kernel_match.inc"

// Four words as one value: lane i is word k + i. The vector extension gives
// the same operators as uint64_t, so hit<P> works on it unchanged.
typedef uint64_t u64x4 __attribute__((vector_size(32)));

// 32 bytes of a row, each 8-byte group turned into one big-endian word.
inline u64x4 load4(const uint8_t* p) {
  const __m256i swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7,
                                        6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return reinterpret_cast<u64x4>(_mm256_shuffle_epi8(v, swap));
}

inline void store4(uint8_t* p, u64x4 v) {
  const __m256i swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7,
                                        6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                      _mm256_shuffle_epi8(reinterpret_cast<__m256i>(v), swap));
}

struct Neighbours4 {
  u64x4 west, centre, east;
};

// The word before and the word after come from overlapping loads, so no
// lane crossing is needed to shift the neighbours in.
inline Neighbours4 fetch4(const uint8_t* p) {
  const u64x4 c = load4(p);
  const u64x4 before = load4(p - 8);
  const u64x4 after = load4(p + 8);
  return {(c >> 1) | (before << 63), c, (c << 1) | (after >> 63)};
}

template <int P>
int32_t avx2_row(const RowArgs& a, int32_t k0, int32_t k1) {
  int32_t deleted = 0;
  const bool rows_inside = a.n != nullptr && a.s != nullptr;
  int32_t k = k0;
  while (k < k1) {
    const int32_t q = a.x0 + 64 * k;
    // Four words at once where the word before, the four and the word
    // after lie inside the image and the four inside the rectangle.
    if (rows_inside && q >= 64 && q + 320 <= a.width && k + 4 <= k1 && 64 * (k + 4) <= a.w) {
      const int32_t b = q / 8;
      const Neighbours4 N = fetch4(a.n + b);
      const Neighbours4 C = fetch4(a.c + b);
      const Neighbours4 S = fetch4(a.s + b);
      const u64x4 del = hit<P>(N.west, N.centre, N.east, C.west, C.east, S.west, S.centre,
                               S.east, C.centre);
      store4(a.out + 8 * k, C.centre | del);
      deleted += __builtin_popcountll(del[0]) + __builtin_popcountll(del[1]) +
                 __builtin_popcountll(del[2]) + __builtin_popcountll(del[3]);
      k += 4;
    } else {
      deleted += word_any<P>(a, k);
      ++k;
    }
  }
  return deleted;
}

}  // namespace

const RowFunction kAvx2Rows[8] = {avx2_row<0>, avx2_row<1>, avx2_row<2>, avx2_row<3>,
                                  avx2_row<4>, avx2_row<5>, avx2_row<6>, avx2_row<7>};

}  // namespace FilterSpace::fast

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace FilterSpace::fast {
bool avx2_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}
}  // namespace FilterSpace::fast

#else  // not x86: the table exists so the registry links, but is never chosen

namespace FilterSpace::fast {
const RowFunction kAvx2Rows[8] = {};
bool avx2_supported() { return false; }
}  // namespace FilterSpace::fast

#endif
