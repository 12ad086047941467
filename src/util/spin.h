// A hint to the processor inside a spin-wait loop: it saves power and lets
// the core's other thread run, and leaves the loop sooner once the awaited
// value changes. And how long a waiting thread spins before it sleeps.
#pragma once

#include <chrono>

namespace FilterSpace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A waiting thread spins this long, then sleeps: long enough to cover what
// the caller does between two rounds of the team (a look at the image's
// active tiles), so that workers on free cores need no waking; short
// enough that a core other work has taken is soon given back. A time, not a
// count of pauses, since a pause lasts from a few to over a hundred cycles
// depending on the processor.
constexpr std::chrono::microseconds kSpinTime{20};

// Spins until `done()` or kSpinTime has passed; whether `done()`.
template <typename Done>
bool spin_for(Done done) {
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (done()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= until) return done();
  }
}

}  // namespace FilterSpace
