/*
 * Counts set bits in word arrays and differing bits in byte buffers. One set of templates holds
 * the loops, built once around the POPCNT instruction and once around plain arithmetic. The public
 * counts go through a pair of function pointers picked on first use, while the portable ones call
 * the arithmetic build directly.
 */
#include "util/bit_count.h"

#include <cstring>

namespace FilterSpace {

namespace {

// Sums neighbouring fields in place: a byte 0xFF becomes 0xAA (2 per pair), 0x44 (4 per nibble),
// then 0x08.
inline int shifts_and_adds(uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ULL);
  v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  // The multiplication adds all eight byte counts into the top byte; their sum is at most 64, so
  // it cannot overflow.
  return static_cast<int>((v * 0x0101010101010101ULL) >> 56);
}

template <bool Popcnt>
[[gnu::always_inline]] inline int ones(uint64_t v) {
  if constexpr (Popcnt)
    return __builtin_popcountll(v);
  else
    return shifts_and_adds(v);
}

// Forced inlining puts the loop inside the caller, so it is compiled for that caller's target and
// the builtin can become the instruction.
template <bool Popcnt>
[[gnu::always_inline]] inline int64_t bits_of(const uint64_t* words, size_t n) {
  int64_t total = 0;
  for (size_t i = 0; i < n; ++i) total += ones<Popcnt>(words[i]);
  return total;
}

// Eight bytes at a time, then the rest in a last word filled with zeros.
template <bool Popcnt>
[[gnu::always_inline]] inline int64_t differing_bits_of(const uint8_t* a, const uint8_t* b,
                                                        size_t bytes) {
  int64_t total = 0;
  size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t x, y;
    // memcpy allows buffers of any alignment.
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    total += ones<Popcnt>(x ^ y);
  }
  // With bytes = 11, three remain; the zero filling is equal in both words and adds nothing.
  if (i < bytes) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a + i, bytes - i);
    std::memcpy(&y, b + i, bytes - i);
    total += ones<Popcnt>(x ^ y);
  }
  return total;
}

#if defined(__x86_64__) || defined(__i386__)
#define THINNING_POPCNT_TARGET __attribute__((target("popcnt")))
bool has_popcnt() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt");
}
#else
#define THINNING_POPCNT_TARGET
bool has_popcnt() { return true; }  // the compiler's popcount is the processor's own there
#endif

THINNING_POPCNT_TARGET int64_t bits_popcnt(const uint64_t* words, size_t n) {
  return bits_of<true>(words, n);
}
THINNING_POPCNT_TARGET int64_t differing_popcnt(const uint8_t* a, const uint8_t* b,
                                                size_t bytes) {
  return differing_bits_of<true>(a, b, bytes);
}

struct Counters {
  int64_t (*bits)(const uint64_t*, size_t);
  int64_t (*differing)(const uint8_t*, const uint8_t*, size_t);
};

// Initialised once, even with concurrent first callers; both pointers come from the same choice.
const Counters& chosen() {
  static const Counters c = has_popcnt() ? Counters{bits_popcnt, differing_popcnt}
                                         : Counters{count_bits_portable,
                                                    count_differing_bits_portable};
  return c;
}

}  // namespace

int64_t count_bits(const uint64_t* words, size_t n) { return chosen().bits(words, n); }

int64_t count_differing_bits(const uint8_t* a, const uint8_t* b, size_t bytes) {
  return chosen().differing(a, b, bytes);
}

bool bit_count_uses_popcnt() { return chosen().bits == bits_popcnt; }

int64_t count_bits_portable(const uint64_t* words, size_t n) { return bits_of<false>(words, n); }

int64_t count_differing_bits_portable(const uint8_t* a, const uint8_t* b, size_t bytes) {
  return differing_bits_of<false>(a, b, bytes);
}

}  // namespace FilterSpace
