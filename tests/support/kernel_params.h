// The registry's kernels as test parameters: ValuesIn(all_kernels()) (or
// all_kernels().subspan(1) for those compared with the reference), named
// and printed by their names.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "engine/kernels.h"

namespace FilterSpace {
inline void PrintTo(const Kernel& k, std::ostream* os) { *os << k.name(); }
}  // namespace FilterSpace

namespace testsupport {
inline std::string kernel_name(const ::testing::TestParamInfo<FilterSpace::Kernel>& info) {
  return info.param.name();
}
}  // namespace testsupport
