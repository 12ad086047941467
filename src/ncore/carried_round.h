// Whole iterations of a word-parallel kernel in one meeting of a team of
// threads: the image's bands of rows each go on to their next step as soon
// as the bands next to them are done with the step before, whichever
// thread takes them. The result is the same image and the same deletion
// count as the steps run one after another over the whole image.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/filtersettings.h"
#include "ncore/round_progress.h"

namespace FilterSpace {

class carried_round {
 public:
  static constexpr int32_t kMostIterations = round_progress::kMostIterations;

  // Where one step reads and writes: `in` at `in_stride`, `out` at the
  // record's OutStride.
  struct step_buffers {
    uint8_t* in = nullptr;
    int32_t in_stride = 0;
    uint8_t* out = nullptr;
  };

  // For up to `threads` threads taking part at once.
  explicit carried_round(int32_t threads);

  // Makes room for rounds over up to `bands` bands, so that they need no
  // memory of their own (without it, the first that needs more makes it).
  void reserve(int32_t bands);

  // Sets up a round for `threads` threads: the buffers.size() steps (a
  // multiple of eight, at most 8 * kMostIterations) from the record's Step
  // (a multiple of eight), step k through `buffers[k]`, over only the bands
  // of `band_rows` rows numbered in `bands` (in increasing order, at least
  // one; the others must stay as they are, their rows are counted as
  // processed). With a tile map (the record's Tiles, enabled) a band the map
  // has nothing active in at a step is left as it is. False for a number of
  // steps out of range.
  bool open(filtersettings* f, KernelFunction kernel, std::span<const step_buffers> buffers,
            int32_t band_rows, std::span<const int32_t> bands, int32_t threads);

  // Thread t's part (t < the threads the round was opened for; thread 0
  // the caller's): the bands of its own stretch of the image, then any
  // others it finds ready, until every band has done every step and the
  // thread has passed on its progress. A thread that comes late, or not at
  // all, only leaves its bands to the others. Returns its deletions.
  int64_t take_part(int32_t t);

  // After every thread's part: whether a kernel raised or returned false.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  // A band's steps done, and whether a thread runs its next one now.
  static constexpr int32_t kClaimed = 1 << 16;

  struct thread_state;

  int32_t done(int32_t pos) const;
  bool adjacent(int32_t pos) const;
  bool ready(int32_t pos, int32_t k) const;
  int32_t claim_run(int32_t pos, int32_t end_limit, int32_t k);
  void run_step(thread_state& ts, int32_t k, int32_t pos, int32_t end, int32_t r);
  bool call_kernel(thread_state& ts, int32_t k, int32_t pos, int32_t end, int64_t& pixels);
  bool try_band(thread_state& ts, int32_t pos, int32_t r, int32_t most);
  bool sweep(thread_state& ts, int32_t region);
  bool help(thread_state& ts);
  bool finished() const;
  void wait_for_progress(thread_state& ts);
  void tell_progress();
  void cut_regions(int32_t threads);

  filtersettings* f_ = nullptr;
  KernelFunction kernel_ = nullptr;
  const step_buffers* buffers_ = nullptr;
  int32_t steps_ = 8;
  int32_t band_rows_ = 1;
  const int32_t* list_ = nullptr;
  int32_t count_ = 0;
  int32_t call_bands_ = 1;  // the most bands in one kernel call

  // Per position in the band list: steps done, plus kClaimed while a
  // thread runs the next.
  std::unique_ptr<std::atomic<int32_t>[]> state_;
  int32_t state_size_ = 0;
  std::vector<double> weights_;  // per position, for the cut
  // Each thread's stretch of the band list, and the band steps left in it,
  // on lines of their own.
  struct alignas(64) region {
    int32_t lo = 0, hi = 0;
    std::atomic<int32_t> left{0};
  };
  std::unique_ptr<region[]> regions_;
  int32_t region_count_ = 0;
  int32_t most_threads_ = 1;

  round_progress progress_;
  std::atomic<bool> failed_{false};
  // Raised, when a thread sleeps, after a band's step and after the cell
  // moved on: what a thread with nothing it can do sleeps on.
  alignas(64) std::atomic<uint32_t> moves_{0};
  std::atomic<int32_t> sleepers_{0};
};

}  // namespace FilterSpace
