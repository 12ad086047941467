// The AVX2 kernel: four 64-bit words per step. Compiled for AVX2 through
// target attributes, so the rest of the library keeps the baseline
// instruction set; the registry runs it only where the processor has AVX2.
#include "engine/fast_kernel.h"

#include "engine/change_check.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <type_traits>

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
#include "engine/column_walk.inc"

// Four words as one value: lane i is word k + i. The vector extension gives
// the same operators as uint64_t, so hit<P> works on it unchanged.
typedef uint64_t u64x4 __attribute__((vector_size(32)));

inline __m256i as_m256(u64x4 v) { return reinterpret_cast<__m256i>(v); }
inline u64x4 as_u64x4(__m256i v) { return reinterpret_cast<u64x4>(v); }

// Turns each 8-byte group into one big-endian word and back.
inline __m256i swap_bytes(__m256i v) {
  const __m256i swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7,
                                        6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  return _mm256_shuffle_epi8(v, swap);
}

inline __m256i load_raw(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

struct Neighbours4 {
  u64x4 west, centre, east;
};

// Four words from p with the pixel before and the pixel after each, for a
// quad whose neighbour bytes p[-1] and p[32] lie inside the row. The
// bytes are loaded one off either way: then the neighbour pixel is bit 0
// (before) or bit 63 (after) of each raw little-endian lane, and only the
// centre needs its bytes swapped.
inline Neighbours4 fetch4(const uint8_t* p) {
  const u64x4 c = as_u64x4(swap_bytes(load_raw(p)));
  const u64x4 before = as_u64x4(load_raw(p - 1));
  const u64x4 after = as_u64x4(load_raw(p + 1));
  return {(c >> 1) | (before << 63), c, (c << 1) | (after >> 63)};
}

// The same at the image's left or right edge, where the pixel before or
// after lies outside: those two pixels are taken one by one and moved into
// place across the lanes. The four words themselves lie inside the image.
inline Neighbours4 fetch4_edge(const uint8_t* row, int32_t width, int32_t q) {
  const u64x4 c = as_u64x4(swap_bytes(load_raw(row + q / 8)));
  const uint64_t before = pixel_bit(row, width, q - 1);
  const uint64_t after = pixel_bit(row, width, int64_t{q} + 256);
  const __m256i cv = as_m256(c);
  const u64x4 b4 = as_u64x4(_mm256_blend_epi32(_mm256_permute4x64_epi64(cv, 0x90),
                                               _mm256_set1_epi64x(static_cast<int64_t>(before)),
                                               0x03));
  const u64x4 a4 = as_u64x4(_mm256_blend_epi32(
      _mm256_permute4x64_epi64(cv, 0x39),
      _mm256_set1_epi64x(static_cast<int64_t>(after << 63)), 0xC0));
  return {(c >> 1) | (b4 << 63), c, (c << 1) | (a4 >> 63)};
}

// The four words of `row` from pixel q (a multiple of 64): by fetch4_edge
// for a quad at the image's left or right edge, else by fetch4.
template <bool Edge>
inline Neighbours4 fetch4_at(const uint8_t* row, int32_t width, int32_t q) {
  if constexpr (Edge)
    return fetch4_edge(row, width, q);
  else
    return fetch4(row + q / 8);
}

// Population counts of the bytes of a register, by a nibble table.
inline __m256i byte_counts(__m256i v) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1,
                                         2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0F);
  return _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(v, low)),
                         _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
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

// Interior columns in a row from which they go row by row rather than
// column by column.
constexpr int32_t kRowsFrom = 3;

// The rectangle's last word when it is partial, top to bottom with its
// rows in registers: its bytes past the row's end are never read, its
// pixels past the image's right edge read as background but keep their
// input bits in the output, and only its bytes inside the rectangle are
// written.
template <int P, bool Track>
int32_t tail_word(const Band& b, int32_t k) {
  const filtersettings& f = *b.f;
  const intptr_t in_stride = f.InStride;
  const int32_t q = b.x0 + 64 * k;
  const int32_t row_bytes = ceil_div(f.Width, 8);
  const int32_t bytes_in = row_bytes - q / 8;  // of the word, inside the row: at least 1
  const int32_t inside = f.Width - q;          // image pixels in the word: at least 1
  const uint64_t outside = inside < 64 ? ~uint64_t{0} >> inside : 0;
  const uint64_t in_rect = ~(~uint64_t{0} >> (b.w - 64 * k));  // fewer than 64 pixels
  const int32_t out_bytes = ceil_div(b.w, 8) - 8 * k;
  const auto raw = [&](const uint8_t* row) __attribute__((always_inline)) {
    if (bytes_in >= 8) return load_be64(row + q / 8);
    if (row_bytes >= 8)  // the row's last 8 bytes, moved up
      return (load_be64(row + row_bytes - 8) << (8 * (8 - bytes_in))) |
             (~uint64_t{0} >> (8 * bytes_in));
    return load_partial(row, q / 8, row_bytes, 0xFF);
  };
  const auto neighbours = [&](const uint8_t* row, uint64_t c) __attribute__((always_inline)) {
    c |= outside;
    const uint64_t wbit = q >= 8 ? row[q / 8 - 1] & 1 : 1;
    const uint64_t ebit = int64_t{q} + 64 < f.Width ? row[q / 8 + 8] >> 7 : 1;
    return Neighbours{(c >> 1) | (wbit << 63), c, (c << 1) | ebit};
  };
  const Neighbours none{~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
  const uint8_t* row = f.InData + static_cast<intptr_t>(b.y) * in_stride;
  Neighbours N = b.y > 0 ? neighbours(row - in_stride, raw(row - in_stride)) : none;
  uint64_t c_raw = raw(row);
  Neighbours C = neighbours(row, c_raw);
  int32_t deleted = 0;
  uint64_t seen = 0;
  for (int32_t r = 0; r < b.rows; ++r) {
    uint64_t s_raw = 0;
    Neighbours S = none;
    if (b.y + r + 1 < f.Height) {
      row += in_stride;
      s_raw = raw(row);
      S = neighbours(row, s_raw);
    }
    const uint64_t del = hit<P>(N.west, N.centre, N.east, C.west, C.east, S.west, S.centre,
                                S.east, C.centre) &
                         in_rect;
    const uint64_t v = c_raw | del;
    uint8_t* const out = b.out + static_cast<intptr_t>(r) * f.OutStride + 8 * k;
    if (out_bytes >= 8) {
      store_be64(out, v);
    } else {
      for (int32_t i = 0; i < out_bytes; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    }
    deleted += popcount64(del);
    if constexpr (Track) seen |= del;
    N = C;
    C = S;
    c_raw = s_raw;
  }
  if constexpr (Track) b.changed[k] |= seen;
  return deleted;
}

// The lanes of a quad column that belong to the run being evaluated.
struct Lanes {
  int32_t first, end;  // lanes first .. end - 1
};

// One quad column of a band, top to bottom: words a .. a + 3 of every row.
// Each input row is fetched once and serves the three output rows it
// touches, so a row costs three loads and two byte swaps. Only the lanes
// `live` are stored and counted (Partial), or all four. Returns the
// deletions as four 64-bit sums and ORs them into b.changed (Track).
template <int P, bool Edge, bool Partial, bool Track>
__m256i quad_column(const Band& b, int32_t a, Lanes live) {
  const filtersettings& f = *b.f;
  const int32_t q = b.x0 + 64 * a;
  const intptr_t in_stride = f.InStride, out_stride = f.OutStride;
  const uint8_t* row = f.InData + static_cast<intptr_t>(b.y) * in_stride;
  const auto fetch = [&](const uint8_t* r) __attribute__((always_inline)) {
    return fetch4_at<Edge>(r, f.Width, q);
  };
  const u64x4 ones = ~u64x4{};
  const Neighbours4 outside{ones, ones, ones};
  const __m256i zero = _mm256_setzero_si256();
  __m256i mask = zero;
  if constexpr (Partial) {
    const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
    mask = _mm256_andnot_si256(_mm256_cmpgt_epi64(_mm256_set1_epi64x(live.first), lane),
                               _mm256_cmpgt_epi64(_mm256_set1_epi64x(live.end), lane));
  }

  Neighbours4 N = b.y > 0 ? fetch(row - in_stride) : outside;
  Neighbours4 C = fetch(row);
  // Deletions are summed per byte (at most 8 per row, so 31 rows fit in a
  // byte) and widened to 64 bits now and then.
  __m256i bytes = zero, sums = zero;
  u64x4 seen{};
  int32_t pending = 0;
  const auto flush = [&]() __attribute__((always_inline)) {
    if constexpr (Partial) bytes = _mm256_and_si256(bytes, mask);
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(bytes, zero));
    bytes = zero;
    pending = 0;
  };
  const auto step = [&](int32_t r, const Neighbours4& S) __attribute__((always_inline)) {
    const u64x4 del = hit<P>(N.west, N.centre, N.east, C.west, C.east, S.west, S.centre,
                             S.east, C.centre);
    const __m256i v = swap_bytes(as_m256(C.centre | del));
    uint8_t* const out = b.out + r * out_stride + 8 * a;
    if constexpr (Partial) {
      alignas(32) uint64_t words[4];
      _mm256_store_si256(reinterpret_cast<__m256i*>(words), v);
      for (int32_t i = live.first; i < live.end; ++i) std::memcpy(out + 8 * i, &words[i], 8);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    }
    if constexpr (Track) seen |= del;
    bytes = _mm256_add_epi8(bytes, byte_counts(as_m256(del)));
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
    for (int32_t i = live.first; i < live.end; ++i) b.changed[a + i] |= seen[i];
  }
  return sums;
}

// What one row contributes to the test of the pixels below it (north),
// on it (centre: the pixel itself and its west and east) and above it
// (south). A pixel is deleted where all three of its rows agree.
struct RowTerms {
  u64x4 north, centre, south;
};

template <int P>
inline RowTerms row_terms(const Neighbours4& v) {
  const u64x4 ones = ~u64x4{};
  return {term<P, 5>(term<P, 6>(term<P, 7>(ones, v.west), v.centre), v.east),
          term<P, 3>(term<P, 4>(~v.centre, v.west), v.east),
          term<P, 0>(term<P, 1>(term<P, 2>(ones, v.west), v.centre), v.east)};
}

// Interior quad columns a0, a0 + 4, ... (count of them), all four lanes
// stored, row by row from left to right, so memory is read and written as
// streams. Each input row is fetched once; what it contributes to the two
// output rows below waits in a small ring of two rows per column.
template <int P, bool Track>
__m256i quad_rows(const Band& b, int32_t a0, int32_t count) {
  constexpr int32_t kChunk = 64;  // columns per pass: 8 KB of ring
  const filtersettings& f = *b.f;
  const intptr_t in_stride = f.InStride, out_stride = f.OutStride;
  const u64x4 ones = ~u64x4{};
  const RowTerms outside = row_terms<P>({ones, ones, ones});
  const __m256i zero = _mm256_setzero_si256();
  // Per column and slot: the north and centre terms of a row.
  alignas(32) u64x4 ring[kChunk][2][2];
  const auto put = [&](int32_t j, int32_t slot, const RowTerms& t) __attribute__((always_inline)) {
    ring[j][slot][0] = t.north;
    ring[j][slot][1] = t.centre;
  };
  __m256i sums = zero;
  for (int32_t c0 = 0; c0 < count; c0 += kChunk) {
    const int32_t n = std::min(kChunk, count - c0);
    const int32_t a = a0 + 4 * c0;
    const uint8_t* const top = f.InData + static_cast<intptr_t>(b.y) * in_stride + b.x0 / 8 + 8 * a;
    // Row y - 1 goes to slot 0 and row y to slot 1; then row y + 1 + r
    // replaces row y - 1 + r, which output row r was the last to need.
    for (int32_t j = 0; j < n; ++j) {
      put(j, 0, b.y > 0 ? row_terms<P>(fetch4(top - in_stride + 32 * j)) : outside);
      put(j, 1, row_terms<P>(fetch4(top + 32 * j)));
    }
    for (int32_t r = 0; r < b.rows; ++r) {
      const int32_t s = r & 1;
      const uint8_t* const centre = top + r * in_stride;
      const uint8_t* const below_row = b.y + r + 1 < f.Height ? centre + in_stride : centre;
      uint8_t* const out = b.out + r * out_stride + 8 * a;
      // The input row two below the one fetched now is asked for early: on
      // large images the memory, not the arithmetic, sets the pace.
      const uint8_t* const ahead =
          int64_t{b.y} + r + 3 < f.Height ? below_row + 2 * in_stride : below_row;
      uint64_t* const changed = Track ? b.changed + a : nullptr;
      const auto row = [&](auto below) __attribute__((always_inline)) {
        // Deletions are summed per byte (at most 8 per column, so 31
        // columns fit in a byte) and widened to 64 bits after them.
        for (int32_t j0 = 0; j0 < n; j0 += 31) {
          const int32_t j1 = std::min(n, j0 + 31);
          __m256i bytes = zero;
          for (int32_t j = j0; j < j1; ++j) {
            RowTerms t = outside;
            if constexpr (below) {
              _mm_prefetch(reinterpret_cast<const char*>(ahead + 32 * j), _MM_HINT_T0);
              t = row_terms<P>(fetch4(below_row + 32 * j));
            }
            u64x4* const slot = ring[j][s];
            const u64x4 del = slot[0] & ring[j][s ^ 1][1] & t.south;
            // The input bytes as they are, with the deleted pixels set.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j),
                                _mm256_or_si256(load_raw(centre + 32 * j), swap_bytes(as_m256(del))));
            slot[0] = t.north;
            slot[1] = t.centre;
            bytes = _mm256_add_epi8(bytes, byte_counts(as_m256(del)));
            if constexpr (Track) {
              u64x4 seen;
              std::memcpy(&seen, changed + 4 * j, sizeof seen);
              seen |= del;
              std::memcpy(changed + 4 * j, &seen, sizeof seen);
            }
          }
          sums = _mm256_add_epi64(sums, _mm256_sad_epu8(bytes, zero));
        }
      };
      if (b.y + r + 1 < f.Height)
        row(std::true_type{});
      else
        row(std::false_type{});
    }
  }
  return sums;
}

template <int P, bool Track>
int32_t avx2_rows(const Band& b, int32_t k0, int32_t k1) {
  const filtersettings& f = *b.f;
  // Words lying wholly inside the image and the rectangle go by quads; the
  // rectangle's last word, when partial, goes alone. A quad may reach out
  // of the run (and of the rectangle, but not of the image) for lanes it
  // neither stores nor counts.
  const int32_t image_words = (f.Width - b.x0) / 64;
  const int32_t kf = image_words >= 4 ? std::min(k1, b.w / 64) : k0;
  const int32_t row_bytes = ceil_div(f.Width, 8);
  const auto edge = [&](int32_t a) {
    const int32_t q = b.x0 + 64 * a;
    return q < 8 || q / 8 + 32 >= row_bytes;
  };

  __m256i sums = _mm256_setzero_si256();
  const auto column = [&](int32_t k) {
    const int32_t n = std::min(4, kf - k);
    const int32_t a = std::min(k, image_words - 4);
    const Lanes live{k - a, k - a + n};
    __m256i s;
    if (n == 4)
      s = edge(a) ? quad_column<P, true, false, Track>(b, a, live)
                  : quad_column<P, false, false, Track>(b, a, live);
    else
      s = edge(a) ? quad_column<P, true, true, Track>(b, a, live)
                  : quad_column<P, false, true, Track>(b, a, live);
    sums = _mm256_add_epi64(sums, s);
    return false;
  };
  // The interior whole columns in the middle go row by row once there are
  // enough of them; the others (image edges, the last one when partial)
  // keep their rows in registers.
  walk_columns<4>(k0, kf, kRowsFrom, edge, column, [&](int32_t k, int32_t count) {
    sums = _mm256_add_epi64(sums, quad_rows<P, Track>(b, k, count));
    return false;
  });

  int32_t total = 0;
  if (image_words < 4) {  // too narrow for quads
    for (int32_t r = 0; r < b.rows; ++r)
      total += single_words<P>(row_args(b, r), k0, k1, b.changed);
  } else if (kf < k1) {  // the rectangle's partial last word
    total += tail_word<P, Track>(b, kf);
  }
  const u64x4 lanes = as_u64x4(sums);
  return total + static_cast<int32_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
}

template <int P>
int32_t avx2_band(const Band& b, int32_t k0, int32_t k1) {
  if (b.rows < 1 || k0 >= k1) return 0;
  return b.changed != nullptr ? avx2_rows<P, true>(b, k0, k1) : avx2_rows<P, false>(b, k0, k1);
}

}  // namespace

const BandFunction kAvx2Bands[8] = {avx2_band<0>, avx2_band<1>, avx2_band<2>, avx2_band<3>,
                                    avx2_band<4>, avx2_band<5>, avx2_band<6>, avx2_band<7>};

// ---- The change check ---------------------------------------------------------

namespace {

#include "engine/change_check_match.inc"

// Words a .. a + 3 of rows y .. y + rows - 1, top to bottom with the rows
// in registers, all eight elements at once: whether any matches.
template <bool Edge>
bool quad_changes(const filtersettings& f, int32_t y, int32_t rows, int32_t a) {
  const int32_t q = 64 * a;
  const intptr_t stride = f.InStride;
  const auto fetch = [&](int32_t yy) __attribute__((always_inline)) {
    return fetch4_at<Edge>(f.InData + static_cast<intptr_t>(yy) * stride, f.Width, q);
  };
  const u64x4 ones = ~u64x4{};
  const Neighbours4 outside{ones, ones, ones};
  Neighbours4 N = y > 0 ? fetch(y - 1) : outside;
  Neighbours4 C = fetch(y);
  u64x4 found{};
  for (int32_t r = 0; r < rows; ++r) {
    const Neighbours4 S = y + r + 1 < f.Height ? fetch(y + r + 1) : outside;
    found |= any_hit(N.west, N.centre, N.east, C.west, C.east, S.west, S.centre, S.east, C.centre);
    N = C;
    C = S;
  }
  return _mm256_testz_si256(as_m256(found), as_m256(found)) == 0;
}

// Interior quads a0, a0 + 4, ... (count of them) row by row, left to
// right, so memory is read as streams: each row's three input rows are
// fetched again, from the first-level cache (twice as fast on large
// images as going down each quad).
bool quad_rows_change(const filtersettings& f, int32_t y, int32_t rows, int32_t a0,
                      int32_t count) {
  const intptr_t stride = f.InStride;
  const u64x4 ones = ~u64x4{};
  const Neighbours4 outside{ones, ones, ones};
  u64x4 found{};
  for (int32_t r = 0; r < rows; ++r) {
    const int32_t yy = y + r;
    const uint8_t* const c = f.InData + static_cast<intptr_t>(yy) * stride + 8 * a0;
    const bool above = yy > 0, below = yy + 1 < f.Height;
    for (int32_t j = 0; j < count; ++j) {
      const Neighbours4 N = above ? fetch4(c - stride + 32 * j) : outside;
      const Neighbours4 C = fetch4(c + 32 * j);
      const Neighbours4 S = below ? fetch4(c + stride + 32 * j) : outside;
      found |= any_hit(N.west, N.centre, N.east, C.west, C.east, S.west, S.centre, S.east,
                       C.centre);
    }
  }
  return _mm256_testz_si256(as_m256(found), as_m256(found)) == 0;
}

}  // namespace

bool avx2_check_band(const filtersettings& f, int32_t y, int32_t rows, int32_t k0, int32_t k1) {
  // Quads of words lying wholly inside the image; the last one is moved
  // left to end at the image's last whole word (words checked twice only
  // check more). The partial last word goes alone.
  const int32_t image_words = f.Width / 64;
  if (image_words < 4) return portable_check_band(f, y, rows, k0, k1);
  const int32_t kf = std::min(k1, image_words);
  const int32_t row_bytes = ceil_div(f.Width, 8);
  const auto edge = [row_bytes](int32_t a) { return a == 0 || 8 * a + 32 >= row_bytes; };
  const auto column = [&](int32_t k) {
    const int32_t a = std::min(k, image_words - 4);
    return edge(a) ? quad_changes<true>(f, y, rows, a) : quad_changes<false>(f, y, rows, a);
  };
  // The edge quads and the few left over go down their columns, the
  // interior ones in between row by row.
  const auto together = [&](int32_t k, int32_t count) {
    return quad_rows_change(f, y, rows, k, count);
  };
  if (walk_columns<4>(k0, kf, 2, edge, column, together)) return true;
  return kf < k1 && portable_check_band(f, y, rows, kf, k1);
}

}  // namespace FilterSpace::fast

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace FilterSpace::fast {
bool avx2_kernel(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                 Semaphore* updater) {
  return run_bands(f, sx, sy, sw, sh, updater, kAvx2Bands);
}

bool avx2_changes(const filtersettings* f, int32_t y, int32_t rows) {
  return run_check(f, y, rows, avx2_check_band);
}

bool avx2_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}
}  // namespace FilterSpace::fast

#else  // not x86: the table exists so the registry links, but is never chosen

namespace FilterSpace::fast {
const BandFunction kAvx2Bands[8] = {};
bool avx2_supported() { return false; }
bool avx2_check_band(const filtersettings& f, int32_t y, int32_t rows, int32_t k0, int32_t k1) {
  return portable_check_band(f, y, rows, k0, k1);
}
bool avx2_changes(const filtersettings* f, int32_t y, int32_t rows) {
  return run_check(f, y, rows, avx2_check_band);
}
bool avx2_kernel(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                 Semaphore* updater) {
  return run_bands(f, sx, sy, sw, sh, updater, kAvx2Bands);
}
}  // namespace FilterSpace::fast

#endif
