// The multi-core dispatchers: one sub-pass of a kernel function over the
// whole image, either as one call on the calling thread or divided into
// tasks (ncore/tasks.h) that run phase by phase on worker threads. Each
// gives the same image and the same deletion count as one call over the
// whole image.
#pragma once

#include "engine/filtersettings.h"

namespace FilterSpace {

// Box mode: row bands, then column bands, then the blocks between them
// (ExecutionSize below 1 runs block mode with bands of one). One call on
// the calling thread when the image has fewer than 10000 pixels, multi-core
// is off or the division is a single block. False when a kernel raised (or,
// on the single call, returned false).
bool execute_filter_box(filtersettings* f, KernelFunction kernel);

// Block mode: blocks that tile the image without gaps, all in one phase.
bool execute_filter_block(filtersettings* f, KernelFunction kernel);

// Horizontal strips of whole rows, straight into the output image: one per
// processor, each on a worker with a task copy of `f` (TaskIndex = strip),
// sharing one progress semaphore. The word-parallel kernels are fast on long
// rows and pay per row, so the blocks and narrow column bands of box mode
// (made for kernels that pay per pixel) cost them more than they save. One
// call on the calling thread when the image has fewer than 10000 pixels or
// multi-core is off.
bool execute_in_strips(filtersettings* f, KernelFunction kernel);

}  // namespace FilterSpace
