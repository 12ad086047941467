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

// The same at the image's left or right edge, where the word before or the
// word after lies (partly) outside: those two words are built one by one
// and moved into place across the lanes. The four words themselves lie
// inside the image.
inline Neighbours4 fetch4_edge(const uint8_t* row, int32_t width, int32_t q) {
  const uint8_t* p = row + q / 8;
  const u64x4 c = load4(p);
  const uint64_t before = q >= 64 ? load_be64(p - 8) : ~uint64_t{0};
  const uint64_t after = load_pixels(row, width, q + 256);
  const __m256i cv = reinterpret_cast<__m256i>(c);
  const u64x4 b4 = reinterpret_cast<u64x4>(_mm256_blend_epi32(
      _mm256_permute4x64_epi64(cv, 0x90), _mm256_set1_epi64x(static_cast<int64_t>(before)), 0x03));
  const u64x4 a4 = reinterpret_cast<u64x4>(_mm256_blend_epi32(
      _mm256_permute4x64_epi64(cv, 0x39), _mm256_set1_epi64x(static_cast<int64_t>(after)), 0xC0));
  return {(c >> 1) | (b4 << 63), c, (c << 1) | (a4 >> 63)};
}

// Population counts of the bytes of a register, by a nibble table.
inline __m256i byte_counts(__m256i v) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1,
                                         2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0F);
  return _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(v, low)),
                         _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
}

// Whether the four words from k can be taken at once: all four inside the
// image and inside the rectangle.
inline bool quad_is_inside(const Band& b, int32_t k) {
  const int32_t q = b.x0 + 64 * k;
  return q + 256 <= b.f->Width && 64 * (k + 4) <= b.w;
}

// The words of one row outside the vector columns, one at a time.
template <int P>
int32_t single_words(const RowArgs& a, int32_t k0, int32_t k1, uint64_t* changed) {
  int32_t deleted = 0;
  for (int32_t k = k0; k < k1; ++k) {
    const uint64_t del = word_is_inside(a, k) ? word_inside<P>(a, k) : word_any<P>(a, k);
    deleted += __builtin_popcountll(del);
    if (changed != nullptr) changed[k] |= del;
  }
  return deleted;
}

// One row's vector columns, left to right. Returns the deletions as four
// 64-bit sums. (Keeping several rows in flight to share their loads was
// tried and measured slower: the registers spill.)
template <int P>
__m256i row_of_quads(const Band& b, int32_t r, int32_t q0, int32_t q1) {
  const filtersettings& f = *b.f;
  const u64x4 ones = ~u64x4{};
  const Neighbours4 outside{ones, ones, ones};
  const __m256i zero = _mm256_setzero_si256();
  const int32_t y = b.y + r;
  const uint8_t* const c = f.InData + static_cast<intptr_t>(y) * f.InStride + b.x0 / 8;
  const uint8_t* const n = y > 0 ? c - f.InStride : nullptr;
  const uint8_t* const s = y + 1 < f.Height ? c + f.InStride : nullptr;
  uint8_t* const out = b.out + static_cast<intptr_t>(r) * f.OutStride;
  // Deletions are summed per byte (at most 8 per quad, so 31 additions fit
  // in a byte) and widened to 64 bits now and then.
  __m256i bytes = zero, sums = zero;
  int32_t pending = 0;
  const auto neighbours = [&](const uint8_t* row, int32_t k) {
    const int32_t q = b.x0 + 64 * k;
    if (row == nullptr) return outside;
    if (q >= 64 && q + 320 <= f.Width) return fetch4(row + 8 * k);
    return fetch4_edge(row - b.x0 / 8, f.Width, q);
  };
  for (int32_t k = q0; k < q1; k += 4) {
    const Neighbours4 N = neighbours(n, k);
    const Neighbours4 C = neighbours(c, k);
    const Neighbours4 S = neighbours(s, k);
    const u64x4 del = hit<P>(N.west, N.centre, N.east, C.west, C.east, S.west, S.centre,
                             S.east, C.centre);
    store4(out + 8 * k, C.centre | del);
    if (b.changed != nullptr) {
      // Through memcpy on the plain words: the array has no vector alignment.
      u64x4 seen;
      std::memcpy(&seen, b.changed + k, sizeof seen);
      seen |= del;
      std::memcpy(b.changed + k, &seen, sizeof seen);
    }
    bytes = _mm256_add_epi8(bytes, byte_counts(reinterpret_cast<__m256i>(del)));
    if (++pending == 31) {
      sums = _mm256_add_epi64(sums, _mm256_sad_epu8(bytes, zero));
      bytes = zero;
      pending = 0;
    }
  }
  return _mm256_add_epi64(sums, _mm256_sad_epu8(bytes, zero));
}

template <int P>
int32_t avx2_band(const Band& b, int32_t k0, int32_t k1) {
  int32_t q0 = k0;
  while (q0 < k1 && !quad_is_inside(b, q0)) ++q0;
  int32_t q1 = q0;
  while (q1 + 4 <= k1 && quad_is_inside(b, q1)) q1 += 4;

  // Row by row, each from left to right, so memory is read and written as
  // streams.
  int32_t total = 0;
  __m256i sums = _mm256_setzero_si256();
  for (int32_t r = 0; r < b.rows; ++r) {
    const RowArgs a = row_args(b, r);
    total += single_words<P>(a, k0, q0, b.changed);
    if (q1 > q0) sums = _mm256_add_epi64(sums, row_of_quads<P>(b, r, q0, q1));
    total += single_words<P>(a, q1, k1, b.changed);
  }
  const u64x4 lanes = reinterpret_cast<u64x4>(sums);
  return total + static_cast<int32_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
}

}  // namespace

const BandFunction kAvx2Bands[8] = {avx2_band<0>, avx2_band<1>, avx2_band<2>, avx2_band<3>,
                                    avx2_band<4>, avx2_band<5>, avx2_band<6>, avx2_band<7>};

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
const BandFunction kAvx2Bands[8] = {};
bool avx2_supported() { return false; }
}  // namespace FilterSpace::fast

#endif
