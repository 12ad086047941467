// Size arithmetic on the 32-bit image fields, which may lie anywhere up to
// INT32_MAX.
#pragma once

#include <cstdint>

namespace FilterSpace {

// n / d rounded up, for n >= 0 and d > 0, exact over the whole range: the
// usual (n + d - 1) / d overflows once n is within d - 1 of INT32_MAX.
constexpr int32_t ceil_div(int32_t n, int32_t d) { return n / d + (n % d != 0 ? 1 : 0); }

}  // namespace FilterSpace
