// A hint to the processor inside a spin-wait loop: it saves power and lets
// the core's other thread run, and leaves the loop sooner once the awaited
// value changes.
#pragma once

#include <chrono>
#include <cstdint>

namespace FilterSpace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace FilterSpace

namespace FilterSpace {

// A count that grows steadily with time, for comparing how long pieces of
// work on one run took: the processor's time-stamp counter where there is
// one (a few cycles, where the clock's call costs tens of nanoseconds on
// some virtual machines), the steady clock's nanoseconds elsewhere.
inline int64_t time_count() {
#if defined(__x86_64__) || defined(__i386__)
  return static_cast<int64_t>(__builtin_ia32_rdtsc());
#else
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
#endif
}

}  // namespace FilterSpace
