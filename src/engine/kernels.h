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

// Whether one thinning iteration started from the image at f->InData would
// change it in image rows y .. y + rows - 1 (all columns; rows clipped into
// the image): true exactly when one of the eight elements matches an object
// pixel there. An iteration whose first sub-pass deletes nothing hands the
// same image to the next, so "one of the eight sub-passes, each applied to
// this image, would delete a pixel" is the same as "the iteration changes
// something". Reads only InData (Width, Height, InStride) and, when f->Tiles
// is set and enabled, the map at f->Step, whose inactive tiles it may leave
// out; writes nothing. False for a null record, a null InData, a width or
// height below 1, a stride shorter than a row, rows below 1 or y outside
// the image.
using ChangeCheck = bool (*)(const filtersettings* f, int32_t y, int32_t rows);

// `check` over rows y .. y + rows - 1 (all inside the image), as a run asks
// it before an iteration: when they would not change and `copy_to` is
// given, their pixel bytes are copied there from f's input (at f's
// OutStride), for an image not yet in the buffer the run ends in. A check
// that raises says nothing, so it counts as a change.
bool check_and_copy(ChangeCheck check, const filtersettings* f, int32_t y, int32_t rows,
                    uint8_t* copy_to);

class Kernel {
 public:
  constexpr Kernel(const char* name, KernelFunction function, ChangeCheck changes,
                   bool (*supported)(), int32_t slot)
      : name_(name), function_(function), changes_(changes), supported_(supported),
        slot_(slot) {}

  // "reference", "portable64", "avx2" or "avx512".
  const char* name() const { return name_; }
  // The entry point, of the shape the dispatcher takes.
  KernelFunction function() const { return function_; }
  // Its check whether an iteration would change anything (ChangeCheck),
  // at a fraction of the cost of the iteration's eight sub-passes. Only to
  // be called where supported().
  ChangeCheck changes() const { return changes_; }
  // Whether this processor can execute it.
  bool supported() const { return supported_(); }
  // How many calls of function() have started so far (all threads), so a
  // test can see which kernel really ran. Calls made at the same moment on
  // several threads may be counted as fewer, never as none.
  uint64_t calls() const;

 private:
  const char* name_;
  KernelFunction function_;
  ChangeCheck changes_;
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
