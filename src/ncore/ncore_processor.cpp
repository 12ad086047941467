#include "ncore/ncore_processor.h"

#include "util/semaphore.h"

namespace FilterSpace {

nCoreProcessor::nCoreProcessor(Semaphore& synchronizer, Semaphore* updater, KernelFunction _func,
                               filtersettings* _fset, int32_t _x, int32_t _y, int32_t _w,
                               int32_t _h)
    : func(_func), fset(_fset), x(_x), y(_y), w(_w), h(_h), sync(synchronizer), upd(updater) {
  // Started last, once every field the thread reads is in place.
  thread = start_worker_thread([this] { ThreadEntryPoint(); });
}

void nCoreProcessor::ThreadEntryPoint() {
  // The result is dropped: kernels report through the image and the
  // counters. A kernel that raises must still release its completion, or
  // the dispatcher would wait for ever.
  try {
    func(fset, x, y, w, h, upd);
  } catch (...) {
    raised = true;
  }
  sync.Release(1);  // nothing of this object is touched after this
}

void nCoreProcessor::Join() { thread.join(); }

}  // namespace FilterSpace
