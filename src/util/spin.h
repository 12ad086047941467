// A hint to the processor inside a spin-wait loop: it saves power and lets
// the core's other thread run, and leaves the loop sooner once the awaited
// value changes.
#pragma once

namespace FilterSpace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace FilterSpace
