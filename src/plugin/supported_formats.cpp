#include "plugin/image_filter.h"

namespace FilterSpace {

// Not built yet.
intptr_t ImageFilter::GetSupportedFormats() { return 0; }

}  // namespace FilterSpace
