// The operations whose work lives in lower layers: decoding here, the run in
// run/, progress in engine/, the dispatchers in ncore/.
#include <memory>

#include "engine/progress.h"
#include "ncore/dispatch.h"
#include "plugin/image_filter.h"
#include "run/thinning_run.h"
#include "util/processors.h"

namespace FilterSpace {

bool ImageFilter::ExecuteFilter(uint8_t* fs) {
  if (fs == nullptr) return false;
  std::unique_ptr<filtersettings> f;
  {
    xml_node tree(fs);
    f.reset(XmlToMyStruct(&tree, false));
  }  // the tree is released here, before any work
  // nCore!Enabled above 1 is the most threads this call may use.
  const processor_cap cap(f != nullptr && f->NCoreEnabled > 1 ? f->NCoreEnabled : 0);
  return run_thinning(f.get());
}

void ImageFilterBase::UpdateFilterStatus(filtersettings* f, int32_t processed_pixels,
                                         Semaphore* updater) {
  update_filter_status(f, processed_pixels, updater);
}

bool ImageFilterBase::ExecuteFilterBlock(filtersettings* fsets, KernelFunction FilterCorePtr) {
  return execute_filter_block(fsets, FilterCorePtr);
}

bool ImageFilterBase::ExecuteFilterBox(filtersettings* fsets, KernelFunction FilterCorePtr) {
  return execute_filter_box(fsets, FilterCorePtr);
}

}  // namespace FilterSpace
