#include "ncore/dispatch.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "ncore/division.h"
#include "ncore/ncore_processor.h"
#include "ncore/tasks.h"
#include "util/processors.h"
#include "util/semaphore.h"

namespace FilterSpace {

namespace {

using worker_array = std::vector<std::unique_ptr<nCoreProcessor>>;

// Small images, disabled multi-core, and records the division cannot be
// worked out for (no pixels, no pixel size, rows shorter than the width at
// the output pixel size) run as one call.
bool single_call(const filtersettings& f) {
  if (f.NCoreEnabled < 1 || f.Width < 1 || f.Height < 1) return true;
  if (int64_t(f.Width) * int64_t(f.Height) / 10000 == 0) return true;
  if (f.InPixelSize < 1 || f.OutPixelSize < 1 || f.OutStride < 1) return true;
  return int64_t(f.OutStride) * 8 < int64_t(f.Width) * f.OutPixelSize;
}

bool whole_image(filtersettings* f, KernelFunction kernel) {
  return kernel(f, 0, 0, f->Width, f->Height, nullptr);
}

// One phase: a worker per rectangle (rects[k] on tasks[first + k], stored in
// workers[k]), one completion counted per started worker, then every thread
// joined. If a worker cannot be started, the ones already running are still
// counted and joined before the error goes on, so none outlives the
// division. False when a kernel raised.
bool run_phase(worker_array& workers, int32_t max_count, Semaphore& progress,
               KernelFunction kernel, std::vector<filtersettings>& tasks, size_t first,
               const std::vector<task_rect>& rects) {
  Semaphore done(0, std::max(1, max_count));
  size_t started = 0;
  auto collect = [&] {
    for (size_t k = 0; k < started; ++k) done.Wait();
    for (size_t k = 0; k < started; ++k) workers[k]->Join();
  };
  try {
    for (; started < rects.size(); ++started) {
      const task_rect& r = rects[started];
      workers[started] = std::make_unique<nCoreProcessor>(done, &progress, kernel,
                                                          &tasks[first + started], r.x, r.y,
                                                          r.w, r.h);
    }
  } catch (...) {
    collect();
    throw;
  }
  collect();
  bool ok = true;
  for (size_t k = 0; k < started; ++k) ok = ok && !workers[k]->Raised();
  return ok;
}

}  // namespace

bool execute_filter_box(filtersettings* fsets, KernelFunction FilterCorePtr) {
  if (single_call(*fsets)) return whole_image(fsets, FilterCorePtr);

  if (fsets->ExecutionSize < 1) {
    // Block mode with bands of one; the caller's value comes back whatever happens.
    struct restore {
      filtersettings* f;
      int32_t value;
      ~restore() { f->ExecutionSize = value; }
    } guard{fsets, fsets->ExecutionSize};
    fsets->ExecutionSize = 1;
    return execute_filter_block(fsets, FilterCorePtr);
  }

  MultiThreadTaskVariables division(fsets, true);
  if (division.rows * division.cols == 1)
    return FilterCorePtr(fsets, 0, 0, division.image_width, division.image_height, nullptr);

  Semaphore progress(1, 1);
  worker_array workers(size_t(division.rows) * size_t(division.cols));
  bool ok = true;

  division.Init_BoxRowTasks();
  ok = run_phase(workers, division.rows, progress, FilterCorePtr, division.tasks, 0,
                 box_row_rects(division)) && ok;
  division.Init_BoxColumnTasks();
  ok = run_phase(workers, division.cols, progress, FilterCorePtr, division.tasks,
                 size_t(division.rows), box_column_rects(division)) && ok;
  division.Init_BoxMatrixTasks();
  ok = run_phase(workers, division.rows * division.cols, progress, FilterCorePtr,
                 division.tasks, 0, box_matrix_rects(division)) && ok;

  division.FinalizeBoxFilter();
  return ok;
}

bool execute_filter_block(filtersettings* fsets, KernelFunction FilterCorePtr) {
  if (single_call(*fsets) || fsets->ExecutionSize < 1) return whole_image(fsets, FilterCorePtr);

  MultiThreadTaskVariables division(fsets, false);
  Semaphore progress(1, 1);
  worker_array workers(size_t(division.rows) * size_t(division.cols));

  // No shortcut for a single block: one worker runs it.
  division.Init_BlockMatrixTasks();
  const bool ok = run_phase(workers, division.rows * division.cols, progress, FilterCorePtr,
                            division.tasks, 0, block_matrix_rects(division));
  return ok;
}

}  // namespace FilterSpace
