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

// Why a kernel's test is skipped, and which kernel runs here in its place.
inline std::string not_run_here(const FilterSpace::Kernel& k) {
  const char* fastest = FilterSpace::all_kernels()[0].name();
  for (const FilterSpace::Kernel& other : FilterSpace::all_kernels())
    if (other.supported()) fastest = other.name();
  return std::string(k.name()) + " skipped: this processor cannot run it; runs here use " +
         fastest;
}
}  // namespace testsupport
