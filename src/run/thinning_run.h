// A whole thinning run on a decoded record: iterations of eight sub-passes
// each until one deletes nothing or the limit is reached, with the kernel
// and the multi-core scheduling chosen for the image.
#pragma once

#include "engine/filtersettings.h"

namespace FilterSpace {

// Thins the image `f` describes from InData into OutData (which may be the
// same buffer), keeping the host's cells up to date. False, touching
// nothing, when the record is null or not runnable (no pixels, rows shorter
// than the width, buffers that cannot be addressed, one buffer with two
// strides) or the run's memory cannot be had; false as well when a kernel
// failed. The record's buffer pointers and strides are working state
// afterwards.
bool run_thinning(filtersettings* f);

}  // namespace FilterSpace
