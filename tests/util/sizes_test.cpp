// Rounding up near INT32_MAX, where widths and heights may lie.
#include "util/sizes.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct ceil_case {
  int32_t n, d, expected;
};

TEST(CeilDiv, ExactUpToTheLargestValue) {
  const ceil_case cases[] = {
      {0, 8, 0},
      {1, 8, 1},
      {8, 8, 1},
      {9, 8, 2},
      {2147483584, 64, 33554431},  // the last width whose (w + 63) fits
      {2147483585, 64, 33554432},  // the first whose does not
      {INT32_MAX, 64, 33554432},
      {INT32_MAX, 8, 268435456},
      {INT32_MAX - 7, 8, 268435455},  // a whole number of bytes
      {INT32_MAX, 16, 134217728},
      {INT32_MAX, 1, INT32_MAX},
      {INT32_MAX, INT32_MAX, 1},
  };
  for (const ceil_case& c : cases)
    EXPECT_EQ(FilterSpace::ceil_div(c.n, c.d), c.expected) << c.n << " / " << c.d;
}

}  // namespace
