// The thinning kernels behind one interface. The plain reference kernel
// (FilterCore) defines the behaviour; the word-parallel kernels must agree
// with it bit for bit and are only faster. The run uses the best kernel the
// processor can execute, chosen once; tests and benchmarks can force one.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/filtersettings.h"

namespace FilterSpace {

class Kernel {
 public:
  constexpr Kernel(const char* name, KernelFunction function, bool (*supported)(),
                   int32_t slot)
      : name_(name), function_(function), supported_(supported), slot_(slot) {}

  // "reference", "portable64", "avx2" or "avx512".
  const char* name() const { return name_; }
  // The entry point, of the shape the dispatcher takes.
  KernelFunction function() const { return function_; }
  // Whether this processor can execute it.
  bool supported() const { return supported_(); }
  // How many calls of function() have started so far (all threads), so a
  // test can see which kernel really ran. Calls made at the same moment on
  // several threads may be counted as fewer, never as none.
  uint64_t calls() const;

 private:
  const char* name_;
  KernelFunction function_;
  bool (*supported_)();
  int32_t slot_;
};

// Every kernel, the reference first, then from slowest to fastest.
std::span<const Kernel> all_kernels();

// The kernel of that name, or null.
const Kernel* find_kernel(std::string_view name);

// The kernel runs use: the forced one if any, else the fastest supported.
const Kernel& active_kernel();

// Makes active_kernel() answer the named kernel; the empty name goes back to
// the automatic choice. False (and no change) for an unknown name or a
// kernel this processor cannot execute.
bool force_kernel(std::string_view name);

}  // namespace FilterSpace
