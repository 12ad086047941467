// The AVX-512 kernel's evaluators for long runs of words: eight 64-bit
// words (512 pixels) per step, eight rows per column step with each
// column's terms kept in registers. They read the rows of a column step
// together, which pays over whole rows and costs more than it saves on the
// short runs a tile map asks for, which fast_kernel_avx512.cpp evaluates row
// by row. Compiled for AVX-512F/BW/VL through target attributes, like it;
// images too narrow for a whole register and runs of a few words go to the
// AVX2 evaluators.
#include "engine/fast_kernel.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cassert>

#include "engine/avx512_target_begin.inc"

namespace FilterSpace::fast {

namespace {

// swap_bytes and load_raw (its Neighbours8, in big-endian words, are the
// row-by-row walk's).
#include "engine/avx512_words.inc"
// The hit-or-miss test as ternary logic: each row's literals are joined as
// the row arrives (row_term) and the three rows' terms in one more
// instruction (joined).
#include "engine/avx512_terms.inc"

// One row's three inputs to an element's test, as 1 = background: the
// centre pixels and their west and east neighbours, in the bytes' own order.
struct RawNeighbours8 {
  __m512i west, centre, east;
};

// The kernel works on the bytes in their own order: each raw little-endian
// lane holds its word's bytes first to last, each byte's pixels from bit 7
// down. So a pixel's west neighbour is one bit up in its byte, or bit 0 of
// the byte before, which the load one byte earlier holds in the same byte;
// its east neighbour is one bit down, or bit 7 of the byte after. No byte
// is swapped, and an output is its input bytes ORed with the deletions.
inline RawNeighbours8 neighbours(__m512i c, __m512i before, __m512i after) {
  const __m512i in_byte_west = _mm512_set1_epi8(0x7F), in_byte_east = _mm512_set1_epi8(-2);
  // 0xE4: where the third operand is set the first, else the second.
  return {_mm512_ternarylogic_epi64(_mm512_srli_epi64(c, 1), _mm512_slli_epi64(before, 7),
                                    in_byte_west, 0xE4),
          c,
          _mm512_ternarylogic_epi64(_mm512_slli_epi64(c, 1), _mm512_srli_epi64(after, 7),
                                    in_byte_east, 0xE4)};
}

// Where a column of eight words lies against the row, the image and the
// run; kept for the columns at either end, which need masks.
struct ColumnMasks {
  bool loads_inside;                // p - 1 .. p + 64 lie inside the row: plain loads
  __mmask64 centre, before, after;  // bytes to load from p, p - 1 and p + 1
  __m512i past_edge;                // pixels past the image's right edge: read as background
  __m512i evaluated;                // pixels of the rectangle and the run
  __mmask64 stored;                 // output bytes of the rectangle and the run
  __mmask8 lanes;                   // words of the run
};

// The byte mask of bytes [from, to) of 64, clamped.
inline __mmask64 byte_range(int64_t from, int64_t to) {
  from = std::clamp<int64_t>(from, 0, 64);
  to = std::clamp<int64_t>(to, from, 64);
  if (from == to) return 0;
  const uint64_t upto = to == 64 ? ~uint64_t{0} : (uint64_t{1} << to) - 1;
  return static_cast<__mmask64>(upto & ~((uint64_t{1} << from) - 1));
}

// Words a .. a + 7 of a band's rectangle, of which those before k1 are the
// run's. 64-bit positions: a column may reach past INT32_MAX
// pixels.
inline ColumnMasks masks_of(const Band& b, int32_t a, int32_t k1) {
  const filtersettings& f = *b.f;
  const int64_t first_byte = b.x0 / 8 + int64_t{8} * a;  // in the row
  const int64_t in_row = ceil_div(f.Width, 8) - first_byte;
  ColumnMasks m{};
  m.loads_inside = first_byte > 0 && in_row >= 65;
  m.centre = byte_range(0, in_row);
  m.before = byte_range(first_byte == 0 ? 1 : 0, in_row + 1);
  m.after = byte_range(0, in_row - 1);
  m.past_edge = _mm512_maskz_set1_epi8(f.Width % 8 != 0 ? byte_range(in_row - 1, in_row) : 0,
                                       static_cast<char>(0xFF >> (f.Width % 8)));
  // The run's pixels in the rectangle: from word a to the end of word
  // k1 - 1 or of the rectangle, whichever comes first.
  const int64_t end = std::min<int64_t>(64 * (int64_t{k1} - a), int64_t{b.w} - 64 * int64_t{a});
  m.evaluated = _mm512_or_si512(
      _mm512_maskz_set1_epi8(byte_range(0, end / 8), static_cast<char>(0xFF)),
      _mm512_maskz_set1_epi8(end % 8 != 0 ? byte_range(end / 8, end / 8 + 1) : 0,
                             static_cast<char>(0xFF00 >> (end % 8))));
  m.stored = byte_range(0, std::min<int64_t>(8 * (int64_t{k1} - a),
                                             ceil_div(b.w, 8) - 8 * int64_t{a}));
  m.lanes = static_cast<__mmask8>(byte_range(0, int64_t{k1} - a));
  return m;
}

// ---- Counting -----------------------------------------------------------------

// A carry-save adder: sum + b + c as a sum bit (left in sum) and a carry
// bit of twice the weight, two instructions for three inputs.
inline __m512i carry_save(__m512i& sum, __m512i b, __m512i c) {
  const __m512i carry = _mm512_ternarylogic_epi64(sum, b, c, 0xE8);  // majority
  sum = _mm512_ternarylogic_epi64(sum, b, c, 0x96);                  // parity
  return carry;
}

// Deletions counted without a population count per register: a column's
// eight rows go through a tree of carry-save adders into running bits of
// weight 1, 2 and 4, and only the carries of weight 8 are counted per
// byte. Exact: every deleted pixel is in exactly one place.
struct DeletionCount {
  __m512i ones, twos, fours;  // bits of weight 1, 2, 4
  __m512i sums;               // 64-bit totals

  // Eight deletion registers into the tree; returns the weight-8 carries.
  inline __m512i add8(const __m512i (&d)[8]) {
    const __m512i t0 = carry_save(ones, d[0], d[1]), t1 = carry_save(ones, d[2], d[3]);
    const __m512i t2 = carry_save(ones, d[4], d[5]), t3 = carry_save(ones, d[6], d[7]);
    const __m512i f0 = carry_save(twos, t0, t1), f1 = carry_save(twos, t2, t3);
    return carry_save(fours, f0, f1);
  }
  // Byte sums of weight 2^Shift into the totals.
  template <int Shift>
  inline void add_bytes(__m512i bytes) {
    sums = _mm512_add_epi64(
        sums, _mm512_slli_epi64(_mm512_sad_epu8(bytes, _mm512_setzero_si512()), Shift));
  }
  inline __m512i total() {
    add_bytes<0>(byte_counts(ones));
    add_bytes<1>(byte_counts(twos));
    add_bytes<2>(byte_counts(fours));
    return sums;
  }
};

// ---- The band -------------------------------------------------------------------

// What a column carries from one output row to the next: for the next
// output row r, the north terms of rows r - 1 and r, the centre term of
// row r.
struct ColumnState {
  __m512i north_above, north, centre;
};

// The columns a0, a0 + 8, ... of one band (count of them, the first and
// the last with the masks given, the others wholly inside the row, the
// rectangle and the run), row by row from left to right, so memory is read
// and written as streams. Each input row is fetched once. Rows go in
// blocks of eight per column step with the column's state in registers, so
// what waits between steps (three registers per column) is read and
// written once per eight rows.
template <int P, bool Track>
class BandColumns {
 public:
  // first, last: the masks of the first and the last column, or null
  // where that column lies inside.
  BandColumns(const Band& b, int32_t a0, int32_t count, const ColumnMasks* first,
              const ColumnMasks* last)
      : b_(b),
        f_(*b.f),
        in_stride_(f_.InStride),
        out_stride_(f_.OutStride),
        a0_(a0),
        count_(count),
        first_(first),
        last_(last) {}

  __m512i run() {
    for (int32_t c0 = 0; c0 < count_; c0 += kChunk) chunk(c0, std::min(kChunk, count_ - c0));
    return deletions_.total();
  }

 private:
  static constexpr int32_t kChunk = 64;  // columns per pass: 12 KB of state
  static constexpr int32_t kBlock = 8;

  // Columns wholly inside; inside the row but not the rectangle or the
  // run (plain loads, masked outputs); at the row's ends (masked loads too).
  static constexpr int kPlain = 0, kPart = 1, kEdge = 2;

  const ColumnMasks* masks_of_column(int32_t c) const {
    return c == 0 ? first_ : c == count_ - 1 ? last_ : nullptr;
  }

  // Calls fn.template operator()<Kind>() for the kind of column c.
  template <typename Fn>
  auto by_kind(int32_t c, Fn&& fn) const {
    const ColumnMasks* const m = masks_of_column(c);
    if (m == nullptr) return fn.template operator()<kPlain>(m);
    if (m->loads_inside) return fn.template operator()<kPart>(m);
    return fn.template operator()<kEdge>(m);
  }

  // A column's eight words of a row, with the pixel before and after each.
  template <int Kind>
  RawNeighbours8 fetch(const uint8_t* p, const ColumnMasks* m) const {
    if constexpr (Kind == kEdge) {
      // Bytes outside the row read as background, and so do the pixels
      // past the image's right edge in its last byte.
      const __m512i ones = _mm512_set1_epi64(-1);
      return neighbours(_mm512_or_si512(_mm512_mask_loadu_epi8(ones, m->centre, p), m->past_edge),
                        _mm512_mask_loadu_epi8(ones, m->before, p - 1),
                        _mm512_mask_loadu_epi8(ones, m->after, p + 1));
    } else {
      return neighbours(load_raw(p), load_raw(p - 1), load_raw(p + 1));
    }
  }

  // The input bytes as they are with the deleted pixels set, and the
  // deletions marked (Track).
  // `raw`: the input bytes at `in` where the column lies inside.
  template <int Kind>
  void put(uint8_t* out, const uint8_t* in, __m512i raw, __m512i del,
           const ColumnMasks* m) const {
    if constexpr (Kind == kEdge)
      _mm512_mask_storeu_epi8(out, m->stored,
                              _mm512_or_si512(_mm512_maskz_loadu_epi8(m->centre, in), del));
    else if constexpr (Kind == kPart)
      _mm512_mask_storeu_epi8(out, m->stored, _mm512_or_si512(raw, del));
    else
      _mm512_storeu_si512(out, _mm512_or_si512(raw, del));
  }

  template <int Kind>
  void mark(int32_t column, __m512i seen, const ColumnMasks* m) const {
    uint64_t* const words = b_.changed + a0_ + 8 * column;
    seen = swap_bytes(seen);
    if constexpr (Kind != kPlain)
      _mm512_mask_storeu_epi64(
          words, m->lanes, _mm512_or_si512(_mm512_maskz_loadu_epi64(m->lanes, words), seen));
    else
      _mm512_storeu_si512(words, _mm512_or_si512(_mm512_loadu_si512(words), seen));
  }

  template <int Kind>
  __m512i evaluated(__m512i del, const ColumnMasks* m) const {
    if constexpr (Kind != kPlain)
      return _mm512_and_si512(del, m->evaluated);
    else
      return del;
  }

  const uint8_t* in_row(int32_t r) const {
    return f_.InData + static_cast<intptr_t>(b_.y + r) * in_stride_ + b_.x0 / 8 + 8 * a_;
  }

  void chunk(int32_t c0, int32_t n) {
    n_ = n;
    a_ = a0_ + 8 * c0;
    c0_ = c0;
    const uint8_t* const top = in_row(0);
    for (int32_t j = 0; j < n; ++j)
      by_kind(c0 + j, [&]<int Kind>(const ColumnMasks* m) { start<Kind>(top, j, m); });
    for (int32_t r = 0; r < b_.rows;) {
      if (r + kBlock <= b_.rows) {
        const int64_t below = int64_t{b_.y} + r + kBlock;  // the block's last input row
        if (below + kBlock < f_.Height)
          block<true, false>(r, n);
        else if (below < f_.Height)
          block<false, false>(r, n);
        else
          block<false, true>(r, n);
        r += kBlock;
      } else {
        single(r, n);
        ++r;
      }
    }
  }

  template <int Kind>
  void start(const uint8_t* top, int32_t j, const ColumnMasks* m) {
    const ColumnState outside = outside_state();
    const RawNeighbours8 here = fetch<Kind>(top + 64 * j, m);
    state_[j] = {b_.y > 0 ? row_term<P, 0>(fetch<Kind>(top - in_stride_ + 64 * j, m))
                          : outside.north_above,
                 row_term<P, 0>(here), row_term<P, 1>(here)};
  }

  static ColumnState outside_state() {
    const __m512i ones = _mm512_set1_epi64(-1);
    const RawNeighbours8 outside{ones, ones, ones};
    return {row_term<P, 0>(outside), row_term<P, 0>(outside), row_term<P, 1>(outside)};
  }

  // Output rows r .. r + 7 of every column. Ahead: the next block's input
  // rows lie inside the image and are asked for early (on large images the
  // memory, not the arithmetic, sets the pace). LastOutside: the block ends
  // at the image's last row, below which every pixel is background.
  template <bool Ahead, bool LastOutside>
  void block(int32_t r, int32_t n) {
    const uint8_t* const centre = in_row(r);
    uint8_t* const out = b_.out + r * out_stride_ + 8 * a_;
    const __m512i zero = _mm512_setzero_si512();
    DeletionCount count = deletions_;
    // The weight-8 carries are summed per byte (at most 8 per column, so
    // 31 columns fit in a byte).
    for (int32_t j0 = 0; j0 < n; j0 += 31) {
      const int32_t j1 = std::min(n, j0 + 31);
      __m512i bytes = zero;
      for (int32_t j = j0; j < j1; ++j) {
        const __m512i carries = by_kind(c0_ + j, [&]<int Kind>(const ColumnMasks* m) {
          return column_block<Kind, Ahead, LastOutside>(centre, out, j, m, count);
        });
        bytes = _mm512_add_epi8(bytes, byte_counts(carries));
      }
      count.add_bytes<3>(bytes);
    }
    deletions_ = count;
  }

  template <int Kind, bool Ahead, bool LastOutside>
  __m512i column_block(const uint8_t* centre, uint8_t* out, int32_t j, const ColumnMasks* m,
                       DeletionCount& count) {
    ColumnState s = state_[j];
    __m512i del[kBlock];
    __m512i raw = Kind == kEdge ? _mm512_setzero_si512() : load_raw(centre + 64 * j);
    // Unrolled whatever the optimisation level, so that del[] and the
    // column's state stay in registers (-O2 alone keeps the loop); not in
    // sanitizer and fuzzing builds, where the unrolled checks take minutes
    // to compile and speed does not count.
#ifndef THINNING_INSTRUMENTED
#pragma GCC unroll 8
#endif
    for (int32_t i = 0; i < kBlock; ++i) {
      const uint8_t* const row = centre + i * in_stride_ + 64 * j;
      if constexpr (Ahead && Kind != kEdge)
        _mm_prefetch(reinterpret_cast<const char*>(row + (kBlock + 1) * in_stride_), _MM_HINT_T0);
      if (Kind == kPlain && j + 4 < n_)
        __builtin_prefetch(out + i * out_stride_ + 64 * (j + 4), 1, 3);
      RawNeighbours8 v;
      if (LastOutside && i == kBlock - 1) {
        const __m512i ones = _mm512_set1_epi64(-1);
        v = {ones, ones, ones};
      } else {
        v = fetch<Kind>(row + in_stride_, m);
      }
      del[i] = evaluated<Kind>(joined<P>(s.north_above, s.centre, row_term<P, 2>(v)), m);
      put<Kind>(out + i * out_stride_ + 64 * j, row, raw, del[i], m);
      s = {s.north, row_term<P, 0>(v), row_term<P, 1>(v)};
      raw = v.centre;
    }
    state_[j] = s;
    if constexpr (Track) {
      __m512i seen = _mm512_ternarylogic_epi64(del[0], del[1], del[2], 0xFE);
      seen = _mm512_ternarylogic_epi64(seen, del[3], del[4], 0xFE);
      seen = _mm512_ternarylogic_epi64(seen, del[5], del[6], 0xFE);
      mark<Kind>(c0_ + j, _mm512_or_si512(seen, del[7]), m);
    }
    return count.add8(del);
  }

  // Output row r of every column: the band's last rows when fewer than a
  // block are left.
  void single(int32_t r, int32_t n) {
    const uint8_t* const centre = in_row(r);
    uint8_t* const out = b_.out + r * out_stride_ + 8 * a_;
    const bool below = int64_t{b_.y} + r + 1 < f_.Height;
    const __m512i zero = _mm512_setzero_si512();
    // Deletions are summed per byte (at most 8 per column, so 31 columns
    // fit in a byte).
    for (int32_t j0 = 0; j0 < n; j0 += 31) {
      const int32_t j1 = std::min(n, j0 + 31);
      __m512i bytes = zero;
      for (int32_t j = j0; j < j1; ++j) {
        const __m512i del = by_kind(c0_ + j, [&]<int Kind>(const ColumnMasks* m) {
          return column_row<Kind>(centre, out, j, below, m);
        });
        bytes = _mm512_add_epi8(bytes, byte_counts(del));
      }
      deletions_.sums = _mm512_add_epi64(deletions_.sums, _mm512_sad_epu8(bytes, zero));
    }
  }

  template <int Kind>
  __m512i column_row(const uint8_t* centre, uint8_t* out, int32_t j, bool below,
                     const ColumnMasks* m) {
    ColumnState& s = state_[j];
    const __m512i ones = _mm512_set1_epi64(-1);
    const RawNeighbours8 v =
        below ? fetch<Kind>(centre + in_stride_ + 64 * j, m) : RawNeighbours8{ones, ones, ones};
    const __m512i del =
        evaluated<Kind>(joined<P>(s.north_above, s.centre, row_term<P, 2>(v)), m);
    put<Kind>(out + 64 * j, centre + 64 * j, Kind == kEdge ? del : load_raw(centre + 64 * j), del,
              m);
    s = {s.north, row_term<P, 0>(v), row_term<P, 1>(v)};
    if constexpr (Track) mark<Kind>(c0_ + j, del, m);
    return del;
  }

  const Band& b_;
  const filtersettings& f_;
  const intptr_t in_stride_, out_stride_;
  const int32_t a0_, count_;
  const ColumnMasks *const first_, *const last_;
  int32_t a_ = 0, c0_ = 0, n_ = 0;  // the chunk's first word and column
  DeletionCount deletions_{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                           _mm512_setzero_si512()};
  ColumnState state_[kChunk];
};

template <int P, bool Track>
int32_t avx512_rows(const Band& b, int32_t k0, int32_t k1) {
  const filtersettings& f = *b.f;
  // Only long runs come here (the row-by-row evaluators keep the short
  // ones), so the row holds at least one whole column of eight words.
  assert(k1 - k0 >= kAvx512BlocksFrom);
  // Columns of eight words from k0; the first and the last may reach out
  // of the row, the image, the rectangle or the run, and go with masks.
  const int32_t count = ceil_div(k1 - k0, 8);
  const int32_t last = k0 + 8 * (count - 1);
  const int64_t row_bytes = ceil_div(f.Width, 8);
  const auto plain = [&](int32_t a) {
    const int64_t first_byte = b.x0 / 8 + int64_t{8} * a;
    return first_byte > 0 && first_byte + 65 <= row_bytes && a + 8 <= k1 &&
           int64_t{64} * (a + 8) <= b.w;
  };
  ColumnMasks first, end;
  const bool mask_first = !plain(k0), mask_last = !plain(last);
  if (mask_first) first = masks_of(b, k0, k1);
  if (mask_last) end = masks_of(b, last, k1);
  const __m512i sums = BandColumns<P, Track>(b, k0, count, mask_first ? &first : nullptr,
                                             mask_last ? &end : nullptr)
                           .run();
  return static_cast<int32_t>(_mm512_reduce_add_epi64(sums));
}

template <int P>
int32_t avx512_band(const Band& b, int32_t k0, int32_t k1) {
  if (b.rows < 1 || k0 >= k1) return 0;
  return b.changed != nullptr ? avx512_rows<P, true>(b, k0, k1)
                              : avx512_rows<P, false>(b, k0, k1);
}

}  // namespace

const BandFunction kAvx512BlockBands[8] = {avx512_band<0>, avx512_band<1>, avx512_band<2>,
                                           avx512_band<3>, avx512_band<4>, avx512_band<5>,
                                           avx512_band<6>, avx512_band<7>};

}  // namespace FilterSpace::fast

#include "engine/avx512_target_end.inc"

#else  // not x86: the table exists so the kernel links, but is never called

namespace FilterSpace::fast {
const BandFunction kAvx512BlockBands[8] = {};
}  // namespace FilterSpace::fast

#endif
