#include "util/bit_count.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

int64_t plain(uint64_t v) {
  int64_t n = 0;
  for (; v != 0; v >>= 1) n += v & 1;
  return n;
}

// The chosen counts and the portable ones against a bit-by-bit count, on
// lengths around the 8-byte words the byte count goes by.
TEST(BitCountTest, AgreesWithABitByBitCount) {
  std::mt19937_64 rng(5);
  for (size_t n : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 100u}) {
    std::vector<uint64_t> words(n);
    for (uint64_t& w : words) w = rng();
    if (n > 0) words[0] = ~uint64_t{0};
    int64_t want = 0;
    for (uint64_t w : words) want += plain(w);
    EXPECT_EQ(FilterSpace::count_bits(words.data(), n), want) << n << " words";
    EXPECT_EQ(FilterSpace::count_bits_portable(words.data(), n), want) << n << " words";

    std::vector<uint8_t> a(n + 3), b(n + 3);
    for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(rng()), b[i] = uint8_t(rng());
    int64_t differ = 0;
    for (size_t i = 0; i < n; ++i) differ += plain(uint8_t(a[i] ^ b[i]));
    // Bytes past the length differ too and must not count.
    EXPECT_EQ(FilterSpace::count_differing_bits(a.data(), b.data(), n), differ) << n << " bytes";
    EXPECT_EQ(FilterSpace::count_differing_bits_portable(a.data(), b.data(), n), differ)
        << n << " bytes";
  }
}

TEST(BitCountTest, UsesPopcntWhereTheProcessorHasIt) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  EXPECT_EQ(FilterSpace::bit_count_uses_popcnt(), bool(__builtin_cpu_supports("popcnt")));
#else
  EXPECT_TRUE(FilterSpace::bit_count_uses_popcnt());
#endif
}

}  // namespace
