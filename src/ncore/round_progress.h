// The host's processed cell over a round of several iterations, which the
// team's threads run band by band in any order their neighbours allow: the
// cell still counts one iteration at a time, from what the bands left out
// count up to eight times the image, then restarts for the next.
#pragma once

#include <atomic>
#include <cstdint>

namespace FilterSpace {

class round_progress {
 public:
  static constexpr int32_t kMostIterations = 4;

  // What one thread has done and not yet passed on, per iteration: its
  // pixels go into the cell, and its band steps tell when an iteration is
  // complete, in batches, so that threads seldom write in common.
  struct held {
    int64_t pixels[kMostIterations] = {};
    int32_t steps[kMostIterations] = {};
  };

  // A round of `iterations` (1 .. kMostIterations) over `bands` bands, each
  // iteration eight steps of each band. The cell (or null) counts
  // `left_out` pixels for the bands the round leaves out, which the caller
  // has added for the first iteration and which each restart adds again.
  void open(int32_t* cell, int32_t iterations, int32_t bands, int64_t left_out);

  // Band steps of iteration j and the pixels they count: into the cell now
  // when it counts j and enough has gathered, held otherwise. True when
  // this completed an iteration and the cell moved on to the next.
  bool add(held& h, int32_t j, int32_t steps, int64_t pixels);
  // Passes on whatever `h` holds of the iterations the cell counts (or
  // has counted). True when this moved the cell on.
  bool flush(held& h);
  // Whether flush(h) would pass on anything now.
  bool can_flush(const held& h) const;
  // Whether `h` holds nothing any more.
  static bool empty(const held& h);

  // The iteration the cell counts.
  int32_t counting() const { return counting_.load(std::memory_order_acquire); }

 private:
  // What a thread gathers before it passes it on: a bar that moves within
  // the long steps of a large image, yet few writes to a line the host's
  // abort cell may share.
  static constexpr int64_t kBatch = int64_t{1} << 24;

  bool pass_on(held& h, int32_t j);

  int32_t* cell_ = nullptr;
  int32_t iterations_ = 1;
  int32_t steps_per_iteration_ = 0;
  int64_t left_out_ = 0;
  alignas(64) std::atomic<int32_t> counting_{0};
  std::atomic<int32_t> steps_[kMostIterations] = {};
};

}  // namespace FilterSpace
