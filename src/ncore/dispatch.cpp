#include "plugin/image_filter.h"

namespace FilterSpace {

// Until the division into tasks exists, both dispatchers run the sub-pass
// as one kernel call over the whole image on the calling thread.
bool ImageFilterBase::ExecuteFilterBox(filtersettings* fsets, KernelFunction FilterCorePtr) {
  return FilterCorePtr(fsets, 0, 0, fsets->Width, fsets->Height, nullptr);
}

bool ImageFilterBase::ExecuteFilterBlock(filtersettings* fsets, KernelFunction FilterCorePtr) {
  return FilterCorePtr(fsets, 0, 0, fsets->Width, fsets->Height, nullptr);
}

}  // namespace FilterSpace
