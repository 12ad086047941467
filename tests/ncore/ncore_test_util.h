// Shared by the ncore tests: a settings record with buffers of its own, and
// a processor count fixed for the length of a test.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "engine/filtersettings.h"
#include "ncore/tasks.h"
#include "support/records.h"
#include "util/processors.h"

namespace FilterSpace {
inline void PrintTo(const task_rect& r, std::ostream* os) {
  *os << "(" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ")";
}
}  // namespace FilterSpace

namespace ncoretest {

class processor_override {
 public:
  explicit processor_override(int32_t n) { FilterSpace::set_processor_count_for_testing(n); }
  ~processor_override() { FilterSpace::set_processor_count_for_testing(0); }
  processor_override(const processor_override&) = delete;
  processor_override& operator=(const processor_override&) = delete;
};

// A record as the driver has it during a sub-pass, with buffers it owns:
// input all background (0xFF), output filled with 0x55 so that bytes nobody
// wrote stand out, 16 change counters.
struct owned_record {
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  std::vector<int32_t> counters;
  FilterSpace::filtersettings settings;
};

// out_stride 0: packed rows at the output pixel size.
inline owned_record record(int32_t width, int32_t height, int32_t execution_size,
                           int32_t in_bits = 1, int32_t out_bits = 1, int32_t out_stride = 0) {
  owned_record r;
  int32_t in_stride = int32_t((int64_t(width) * in_bits + 7) / 8);
  const int32_t packed_out = int32_t((int64_t(width) * out_bits + 7) / 8);
  if (out_stride != 0 && in_bits == out_bits) in_stride = out_stride;
  if (out_stride == 0) out_stride = packed_out;
  r.in.assign(size_t(in_stride) * size_t(height), 0xFF);
  r.out.assign(size_t(out_stride) * size_t(height), 0x55);
  r.counters.assign(16, 0);
  r.settings = testsupport::record_of(width, height)
                   .in(r.in.data(), in_stride)
                   .out(r.out.data(), out_stride)
                   .pixels(in_bits, out_bits)
                   .multi_core(execution_size)
                   .counters(r.counters.data());
  return r;
}

}  // namespace ncoretest
