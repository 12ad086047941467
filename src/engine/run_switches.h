// Switches of the run that tests and benchmarks turn, to compare paths that
// must give the same result. Process-wide.
#pragma once

#include <cstdint>

namespace FilterSpace {

// Whether runs skip the tiles nothing can change in (on unless turned off,
// so tests and benchmarks can compare with the plain path).
bool tile_skipping();
void set_tile_skipping(bool on);

// With skipping, a sub-pass that leaves fewer pixels than this to evaluate
// runs as one call on the calling thread even when the run may use several
// cores: handing tasks to other threads would cost more than the work.
// Tests set 0 so that every sub-pass goes through the dispatcher.
int64_t divide_from_pixels();
void set_divide_from_pixels(int64_t pixels);

// Iterations a multi-core round carries when the map is on (1 to 8; 8
// unless set).
int32_t iterations_per_round();
void set_iterations_per_round(int32_t iterations);

}  // namespace FilterSpace
