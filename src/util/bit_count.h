// Population counts over arrays, with the processor's POPCNT instruction
// where it has one: the library is built for the baseline processor, so the
// choice is made once at run time, as the kernels' is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace FilterSpace {

// The bits set in words[0 .. n).
int64_t count_bits(const uint64_t* words, size_t n);
// The bits that differ between a[0 .. bytes) and b[0 .. bytes).
int64_t count_differing_bits(const uint8_t* a, const uint8_t* b, size_t bytes);

// Whether the counts above use POPCNT here; and the same counts forced to
// the portable code (shifts and adds), for tests.
bool bit_count_uses_popcnt();
int64_t count_bits_portable(const uint64_t* words, size_t n);
int64_t count_differing_bits_portable(const uint8_t* a, const uint8_t* b, size_t bytes);

}  // namespace FilterSpace
