// Runs one sub-pass of a kernel divided into horizontal strips of whole rows,
// one task per processor, in a single phase straight into the output image.
//
// The word-parallel kernels are fast on long rows and pay per row, so the
// division into blocks and narrow column bands of ExecuteFilterBox (made for
// kernels that pay per pixel) costs them more than it saves; strips give
// every task whole rows and no band to copy back. The result is the same
// image and the same deletion count as one call over the whole image.
#pragma once

#include "engine/filtersettings.h"

namespace FilterSpace {

// As ExecuteFilterBox: workers on task copies of `f` (TaskIndex = strip),
// sharing one progress semaphore; one call on the calling thread when the
// image has fewer than 10000 pixels or multi-core is off. False when a
// kernel raised (or, on the single call, returned false).
bool execute_in_strips(filtersettings* f, KernelFunction kernel);

}  // namespace FilterSpace
