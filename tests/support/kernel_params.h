// The registry's kernels as test parameters: ValuesIn(runnable_kernels())
// (or runnable_kernels(1) for those compared with the reference), named and
// printed by their names. A kernel this processor cannot run is left out of
// the tables rather than skipped in every test; each test binary says so
// once, with a test that skips naming kernels_not_run_here().
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/kernels.h"

namespace FilterSpace {
inline void PrintTo(const Kernel& k, std::ostream* os) { *os << k.name(); }
}  // namespace FilterSpace

namespace testsupport {
inline std::string kernel_name(const ::testing::TestParamInfo<FilterSpace::Kernel>& info) {
  return info.param.name();
}

// The kernels from the registry's `from`-th on that this processor runs.
inline std::vector<FilterSpace::Kernel> runnable_kernels(size_t from = 0) {
  std::vector<FilterSpace::Kernel> out;
  for (const FilterSpace::Kernel& k : FilterSpace::all_kernels().subspan(from))
    if (k.supported()) out.push_back(k);
  return out;
}

// The cases of `all` whose kernel (c.kernel, a name) this processor runs.
template <typename Case>
std::vector<Case> runnable_cases(std::vector<Case> all) {
  std::erase_if(all, [](const Case& c) { return !FilterSpace::find_kernel(c.kernel)->supported(); });
  return all;
}

// Which kernels the tests leave out here and which one runs in their place,
// or "" where every kernel runs.
inline std::string kernels_not_run_here() {
  std::string missing;
  const char* fastest = FilterSpace::all_kernels()[0].name();
  for (const FilterSpace::Kernel& k : FilterSpace::all_kernels())
    if (k.supported())
      fastest = k.name();
    else
      missing += std::string(missing.empty() ? "" : ", ") + k.name();
  if (missing.empty()) return missing;
  return missing + " not tested: this processor cannot run it; runs here use " + fastest;
}
}  // namespace testsupport
