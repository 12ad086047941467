// One worker: holds one task's arguments and runs the kernel on them on a
// thread of its own, started by the constructor.
#pragma once

#include <cstdint>

#include "engine/filtersettings.h"
#include "ncore/worker_thread.h"

namespace FilterSpace {

class Semaphore;

class nCoreProcessor {
 public:
  // Stores the arguments, then starts the thread, which calls
  // _func(_fset, _x, _y, _w, _h, updater) once and then releases
  // `synchronizer` by one. Throws std::system_error when the thread cannot
  // start; nothing runs and nothing is released then.
  nCoreProcessor(Semaphore& synchronizer, Semaphore* updater, KernelFunction _func,
                 filtersettings* _fset, int32_t _x, int32_t _y, int32_t _w, int32_t _h);
  nCoreProcessor(const nCoreProcessor&) = delete;
  nCoreProcessor& operator=(const nCoreProcessor&) = delete;
  // Destroying a worker that was not joined joins its thread (worker_handle).

  // Waits until the thread has ended. Call after counting its completion.
  void Join();
  // True when the kernel raised instead of returning. Read it only after the
  // completion semaphore has been taken for this worker.
  bool Raised() const { return raised; }

 private:
  void ThreadEntryPoint();

  KernelFunction func;
  filtersettings* fset;
  int32_t x;
  int32_t y;
  int32_t w;
  int32_t h;
  Semaphore& sync;
  Semaphore* upd;
  worker_handle thread;
  // Written by the worker before its release, read by the dispatcher after
  // its wait; the semaphore orders the two.
  bool raised = false;
};

}  // namespace FilterSpace
