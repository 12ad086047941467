/*
 * Takes the count from a process-wide override when that is positive, else from the scheduler's
 * affinity mask, read anew on each call.
 */
#include "util/processors.h"

#include <sched.h>

#include <atomic>

namespace FilterSpace {

namespace {
std::atomic<int32_t> override_count{0};
}

int32_t processor_count() {
  if (int32_t n = override_count.load(std::memory_order_relaxed); n > 0) return n;
  cpu_set_t set;
  CPU_ZERO(&set);
  // This also fails when the kernel's mask is wider than cpu_set_t.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

void set_processor_count_for_testing(int32_t n) {
  override_count.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

}  // namespace FilterSpace
