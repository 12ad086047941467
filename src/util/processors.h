// How many processors this process may run on, with an override for tests.
#pragma once

#include <cstdint>

namespace FilterSpace {

// The CPUs in this process's affinity mask (at least 1), or the test override.
int32_t processor_count();
// Makes processor_count() answer `n`; 0 restores the real count.
void set_processor_count_for_testing(int32_t n);

}  // namespace FilterSpace
