// The AVX-512 kernel: eight 64-bit words (512 pixels) per step. Compiled
// for AVX-512F/BW/VL through target attributes, so the rest of the library
// keeps the baseline instruction set; the registry runs it only where the
// processor and the operating system support those (and AVX2, whose band
// evaluators take the pieces too narrow for a whole register).
#include "engine/fast_kernel.h"

#include "util/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <array>

#include "engine/avx512_target_begin.inc"

namespace FilterSpace::fast {

namespace {

#include "engine/avx512_words.inc"
#include "engine/avx512_terms.inc"
#include "engine/column_walk.inc"

// ---- The hit-or-miss test as ternary logic ----------------------------------
//
// A whole element's L literals at once (avx512_terms.inc has the literals)
// take ceil((L - 1) / 2) instructions, the least any tree of three-input
// gates needs: with six or seven literals per element, three per 512
// pixels.

template <int P>
constexpr Literals literals_of() {
  Literals l;
  l.at[l.count++] = {8, true};
  for (int bit = 7; bit >= 0; --bit) {
    if ((DontCareMasks[P] >> bit) & 1) continue;
    l.at[l.count++] = {bit, ((ObjectMasks[P] >> bit) & 1) != 0};
  }
  return l;
}

// acc AND the literals from I on, two per instruction.
template <int P, int I>
inline __m512i and_rest(__m512i acc, const __m512i (&in)[9]) {
  constexpr Literals l = literals_of<P>();
  if constexpr (I + 1 < l.count) {
    constexpr Literal x = l.at[I], y = l.at[I + 1];
    // A named constant: unoptimised builds pass the intrinsic's immediate
    // on as written, and a call is no immediate there.
    constexpr int imm = and3(false, x.negate, y.negate);
    acc = _mm512_ternarylogic_epi64(acc, in[x.input], in[y.input], imm);
    return and_rest<P, I + 2>(acc, in);
  } else if constexpr (I < l.count) {
    constexpr Literal x = l.at[I];
    constexpr int imm = and3(false, x.negate, x.negate);
    return _mm512_ternarylogic_epi64(acc, in[x.input], in[x.input], imm);
  } else {
    return acc;
  }
}

// The deletions: a set bit marks an object pixel whose neighbours match
// element P.
template <int P>
inline __m512i hit8(const Neighbours8& N, const Neighbours8& C, const Neighbours8& S) {
  const __m512i in[9] = {S.east, S.centre, S.west, C.east, C.west,
                         N.east, N.centre, N.west, C.centre};
  constexpr Literals l = literals_of<P>();
  static_assert(l.count >= 3, "every element cares for the centre and two neighbours at least");
  constexpr Literal x = l.at[0], y = l.at[1], z = l.at[2];
  constexpr int imm = and3(x.negate, y.negate, z.negate);
  const __m512i first = _mm512_ternarylogic_epi64(in[x.input], in[y.input], in[z.input], imm);
  return and_rest<P, 3>(first, in);
}

// One column of eight words a .. a + 7 of a band, top to bottom with its
// rows in registers: each input row is fetched once and serves the three
// output rows it touches. Only the lanes in `live` are stored, counted and
// marked. Returns the deletions as eight 64-bit sums.
template <int P, bool Edge, bool Track>
__m512i column8(const Band& b, int32_t a, __mmask8 live) {
  const filtersettings& f = *b.f;
  const int32_t q = b.x0 + 64 * a;
  const intptr_t in_stride = f.InStride, out_stride = f.OutStride;
  const uint8_t* row = f.InData + static_cast<intptr_t>(b.y) * in_stride;
  const auto fetch = [&](const uint8_t* r) __attribute__((always_inline)) {
    return fetch8_at<Edge>(r, f.Width, q);
  };
  const __m512i ones = _mm512_set1_epi64(-1);
  const Neighbours8 outside{ones, ones, ones};
  const __m512i zero = _mm512_setzero_si512();

  Neighbours8 N = b.y > 0 ? fetch(row - in_stride) : outside;
  Neighbours8 C = fetch(row);
  // Deletions are summed per byte (at most 8 per row, so 31 rows fit in a
  // byte) and widened to 64 bits now and then.
  __m512i bytes = zero, sums = zero, seen = zero;
  int32_t pending = 0;
  const auto flush = [&]() __attribute__((always_inline)) {
    sums = _mm512_add_epi64(sums, _mm512_sad_epu8(_mm512_maskz_mov_epi64(live, bytes), zero));
    bytes = zero;
    pending = 0;
  };
  const auto step = [&](intptr_t r, const Neighbours8& S) __attribute__((always_inline)) {
    const __m512i del = hit8<P>(N, C, S);
    uint8_t* const out = b.out + r * out_stride + 8 * a;
    _mm512_mask_storeu_epi64(out, live, swap_bytes(_mm512_or_si512(C.centre, del)));
    if constexpr (Track) seen = _mm512_or_si512(seen, del);
    bytes = _mm512_add_epi8(bytes, byte_counts(del));
    if (++pending == 31) flush();
    N = C;
    C = S;
  };
  for (int32_t r = 0; r + 1 < b.rows; ++r) {
    row += in_stride;
    step(r, fetch(row));
  }
  step(b.rows - 1, b.y + b.rows < f.Height ? fetch(row + in_stride) : outside);
  flush();

  if constexpr (Track) {
    uint64_t* const changed = b.changed + a;
    _mm512_mask_storeu_epi64(changed, live,
                             _mm512_or_si512(_mm512_maskz_loadu_epi64(live, changed), seen));
  }
  return sums;
}

struct RowTerms {
  __m512i north, centre;
};

template <int P>
inline RowTerms row_terms(const Neighbours8& v) {
  return {row_term<P, 0>(v), row_term<P, 1>(v)};
}

// Interior columns a0, a0 + 8, ... (count of them), all lanes stored, row
// by row from left to right, so memory is read and written as streams.
// Each input row is fetched once; what it contributes to the two output
// rows below waits in a small ring of two rows per column.
template <int P, bool Track>
__m512i rows8(const Band& b, int32_t a0, int32_t count) {
  constexpr int32_t kChunk = 64;  // columns per pass: 16 KB of ring
  const filtersettings& f = *b.f;
  const intptr_t in_stride = f.InStride, out_stride = f.OutStride;
  const __m512i ones = _mm512_set1_epi64(-1);
  const Neighbours8 outside{ones, ones, ones};
  const RowTerms outside_terms = row_terms<P>(outside);
  const __m512i outside_south = row_term<P, 2>(outside);
  const __m512i zero = _mm512_setzero_si512();
  RowTerms ring[kChunk][2];
  __m512i sums = zero;
  for (int32_t c0 = 0; c0 < count; c0 += kChunk) {
    const int32_t n = std::min(kChunk, count - c0);
    const int32_t a = a0 + 8 * c0;
    const uint8_t* const top =
        f.InData + static_cast<intptr_t>(b.y) * in_stride + b.x0 / 8 + 8 * a;
    // Row y - 1 goes to slot 0 and row y to slot 1; then row y + 1 + r
    // replaces row y - 1 + r, which output row r was the last to need.
    for (int32_t j = 0; j < n; ++j) {
      ring[j][0] = b.y > 0 ? row_terms<P>(fetch8(top - in_stride + 64 * j)) : outside_terms;
      ring[j][1] = row_terms<P>(fetch8(top + 64 * j));
    }
    for (int32_t r = 0; r < b.rows; ++r) {
      const int32_t s = r & 1;
      const uint8_t* const centre = top + r * in_stride;
      const bool below = b.y + r + 1 < f.Height;
      const uint8_t* const below_row = centre + in_stride;
      // The input row two below the one fetched now is asked for early: on
      // large images the memory, not the arithmetic, sets the pace.
      const bool ahead = int64_t{b.y} + r + 3 < f.Height;
      uint8_t* const out = b.out + r * out_stride + 8 * a;
      uint64_t* const changed = Track ? b.changed + a : nullptr;
      // Deletions are summed per byte (at most 8 per column, so 31 columns
      // fit in a byte) and widened to 64 bits after them.
      for (int32_t j0 = 0; j0 < n; j0 += 31) {
        const int32_t j1 = std::min(n, j0 + 31);
        __m512i bytes = zero;
        for (int32_t j = j0; j < j1; ++j) {
          RowTerms t = outside_terms;
          __m512i south = outside_south;
          if (below) {
            if (ahead)
              _mm_prefetch(reinterpret_cast<const char*>(below_row + 2 * in_stride + 64 * j),
                           _MM_HINT_T0);
            const Neighbours8 v = fetch8(below_row + 64 * j);
            t = row_terms<P>(v);
            south = row_term<P, 2>(v);
          }
          const __m512i del = joined<P>(ring[j][s].north, ring[j][s ^ 1].centre, south);
          // The input bytes as they are, with the deleted pixels set.
          _mm512_storeu_si512(out + 64 * j,
                              _mm512_or_si512(load_raw(centre + 64 * j), swap_bytes(del)));
          ring[j][s] = t;
          bytes = _mm512_add_epi8(bytes, byte_counts(del));
          if constexpr (Track) {
            uint64_t* const words = changed + 8 * j;
            _mm512_storeu_si512(words, _mm512_or_si512(_mm512_loadu_si512(words), del));
          }
        }
        sums = _mm512_add_epi64(sums, _mm512_sad_epu8(bytes, zero));
      }
    }
  }
  return sums;
}

// Interior columns in a row from which they go row by row rather than
// column by column.
constexpr int32_t kRowsFrom = 2;

template <int P, bool Track>
int32_t avx512_rows(const Band& b, int32_t k0, int32_t k1) {
  const filtersettings& f = *b.f;
  // Words lying wholly inside the image and the rectangle go by eights; a
  // column may reach out of the run (and of the rectangle, but not of the
  // image) for lanes it neither stores nor counts. Images too narrow for a
  // whole register, and the rectangle's partial last word, go to the AVX2
  // evaluators.
  const int32_t image_words = (f.Width - b.x0) / 64;
  if (image_words < 8) return kAvx2Bands[P](b, k0, k1);
  const int32_t kf = std::min(k1, b.w / 64);
  const int32_t row_bytes = ceil_div(f.Width, 8);
  const auto edge = [&](int32_t a) {
    const int32_t q = b.x0 + 64 * a;
    return q < 8 || q / 8 + 64 >= row_bytes;
  };

  __m512i sums = _mm512_setzero_si512();
  const auto column = [&](int32_t k) {
    const int32_t n = std::min(8, kf - k);
    const int32_t a = std::min(k, image_words - 8);
    const __mmask8 live = static_cast<__mmask8>(((1u << n) - 1) << (k - a));
    sums = _mm512_add_epi64(sums, edge(a) ? column8<P, true, Track>(b, a, live)
                                          : column8<P, false, Track>(b, a, live));
    return false;
  };
  walk_columns<8>(k0, kf, kRowsFrom, edge, column, [&](int32_t k, int32_t count) {
    sums = _mm512_add_epi64(sums, rows8<P, Track>(b, k, count));
    return false;
  });

  int32_t total = static_cast<int32_t>(_mm512_reduce_add_epi64(sums));
  if (kf < k1) total += kAvx2Bands[P](b, kf, k1);
  return total;
}

template <int P>
int32_t avx512_band(const Band& b, int32_t k0, int32_t k1) {
  if (b.rows < 1 || k0 >= k1) return 0;
  if (k1 - k0 >= kAvx512BlocksFrom) return kAvx512BlockBands[P](b, k0, k1);
  return b.changed != nullptr ? avx512_rows<P, true>(b, k0, k1)
                              : avx512_rows<P, false>(b, k0, k1);
}

}  // namespace

const BandFunction kAvx512Bands[8] = {avx512_band<0>, avx512_band<1>, avx512_band<2>,
                                      avx512_band<3>, avx512_band<4>, avx512_band<5>,
                                      avx512_band<6>, avx512_band<7>};

}  // namespace FilterSpace::fast

#include "engine/avx512_target_end.inc"

namespace FilterSpace::fast {
bool avx512_supported() { return avx2_supported() && Is_Supported_AVX512_F_BW_VL(); }
}  // namespace FilterSpace::fast

#else  // not x86: the table exists so the registry links, but is never chosen

namespace FilterSpace::fast {
const BandFunction kAvx512Bands[8] = {};
bool avx512_supported() { return false; }
}  // namespace FilterSpace::fast

#endif

namespace FilterSpace::fast {
bool avx512_kernel(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                   Semaphore* updater) {
  return run_bands(f, sx, sy, sw, sh, updater, kAvx512Bands);
}
}  // namespace FilterSpace::fast
