#include "plugin/image_filter.h"

namespace FilterSpace {

// Not built yet: every tree gets the failure answer.
bool ImageFilter::ExecuteFilter(uint8_t*) { return false; }

}  // namespace FilterSpace
