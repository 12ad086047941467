#include "plugin/image_filter.h"

namespace FilterSpace {

// Not built yet: every tree gets the failure answer.
intptr_t ImageFilter::CreateFilterSettings(uint8_t*, bool) { return 0; }

}  // namespace FilterSpace
