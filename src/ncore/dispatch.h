// The box and block dispatchers: one sub-pass of a kernel function over
// the whole image, either as one call on the calling thread or divided
// into tasks (ncore/tasks.h) that run phase by phase on worker threads.
// Each gives the same image and the same deletion count as one call over
// the whole image.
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

}  // namespace FilterSpace
