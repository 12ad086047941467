// A round of whole iterations as strip_team's threads carry it, and how its
// progress reaches the host's processed cell. Internal to the team.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/filtersettings.h"
#include "engine/progress.h"
#include "ncore/strip_team.h"

namespace FilterSpace {

// Waiting goes from spinning (tens of microseconds: what the driver needs
// between two sub-passes) to yielding the processor (about a millisecond:
// a thread descheduled on a busy machine gets its core back) to sleeping.
constexpr int kSpins = 1000;
constexpr int kYields = 1000;

// The host's cell counts one iteration at a time, as the plain sub-passes
// do: pixels of an iteration are added only once the cell has restarted
// for it, when every piece has reported the one before done. A piece
// reports an iteration once the cell counts it and its bands are done with
// it, after its thread has added what it still held of it.
class alignas(64) round_progress {
 public:
  // A round of `iterations` over `pieces` pieces, the cell (or null)
  // counting the first; each later one restarts it at `left_out` pixels.
  void open(int32_t* cell, int32_t pieces, int32_t iterations, int64_t left_out) {
    assert(pieces >= 1 && iterations >= 1 && iterations <= strip_team::kMostIterations);
    counting_.store(0, std::memory_order_relaxed);
    for (int32_t j = 0; j < iterations; ++j)
      unreported_[j].store(pieces, std::memory_order_relaxed);
    iterations_ = iterations;
    cell_ = cell;
    left_out_ = left_out;
  }
  int32_t* cell() const { return cell_; }
  // Whether the cell counts iteration j (or did).
  bool counts(int32_t j) const { return counting_.load(std::memory_order_acquire) >= j; }
  // A piece is done with iteration j, which the cell counts: the last to
  // report it restarts the cell for the next.
  void report(int32_t j) {
    assert(j >= 0 && j < iterations_ && counts(j));
    const int32_t before = unreported_[j].fetch_sub(1, std::memory_order_acq_rel);
    assert(before >= 1);  // each piece reports each iteration once
    if (before == 1 && j + 1 < iterations_) {
      restart_processed_cell(cell_, left_out_);
      counting_.store(j + 1, std::memory_order_release);
    }
  }

 private:
  std::atomic<int32_t> counting_{0};  // the iteration the cell counts
  std::atomic<int32_t> unreported_[strip_team::kMostIterations] = {};  // pieces, per iteration
  int32_t iterations_ = 0;
  int32_t* cell_ = nullptr;
  int64_t left_out_ = 0;  // what each iteration counts for the bands left out
};

// What one thread has processed of each iteration and not yet added.
class held_pixels {
 public:
  explicit held_pixels(const round_progress& progress) : progress_(progress) {}
  void hold(int32_t j, int64_t pixels) { held_[j] += pixels; }
  // Adds what it holds of iteration j, once that is `at_least`, if the
  // cell counts the iteration.
  void pass_on(int32_t j, int64_t at_least = 1) {
    if (held_[j] < at_least || !progress_.counts(j)) return;
    add_to_processed_cell(progress_.cell(), held_[j]);
    held_[j] = 0;
  }

 private:
  const round_progress& progress_;
  int64_t held_[strip_team::kMostIterations] = {};
};

// Neighbouring bands one thread carries through all the steps of a
// round: set when the round opens, its owner once when it is taken.
struct alignas(64) carried_piece {
  int32_t lo = 0, hi = 0;    // positions lo .. hi - 1 in the band list
  bool joins_above = false;  // its first band lies right below the piece above's last
  bool joins_below = false;  // its last band lies right above the piece below's first
  std::atomic<int32_t> owner{-1};
  double weight = 0;  // what the cut gave it
};

// Steps a piece has done on one of its edge bands, on a line of its own:
// its owner writes it at every step, a neighbour reads it while it waits,
// and nothing else may share the line with either.
struct alignas(64) edge_progress {
  std::atomic<int32_t> done{0};
};

// What the thread that took a piece keeps of it, on a line of its own.
struct alignas(64) owned_piece {
  int32_t next = -1;  // the next piece its thread took, or -1
  int32_t piece = 0;
  int32_t left = 0;                                   // band steps still to do
  int64_t spent = 0;                                  // time_count()s in its steps so far
  int32_t done_in[strip_team::kMostIterations] = {};  // band steps done, per iteration
  int32_t reported = 0;                               // iterations it has reported done
};

// The open round (a search's too: the record and the bands), written by
// the caller before it opens the round.
struct carried_round {
  filtersettings* f = nullptr;
  KernelFunction kernel = nullptr;
  int32_t band_rows = 1;
  const int32_t* list = nullptr;  // band numbers, or null: band i is position i
  std::atomic<bool> failed{false};

  // The open iterations: `steps` steps, step k through buffers[k].
  const strip_team::step_buffers* buffers = nullptr;
  int32_t steps = 8;
  std::unique_ptr<carried_piece[]> pieces;         // up to one per thread
  std::unique_ptr<edge_progress[]> tops, bottoms;  // per piece
  std::unique_ptr<owned_piece[]> owned;            // per piece
  std::vector<int8_t> band_steps;                  // per position: piece i's from 64 * i on
  int32_t piece_count = 0;
  alignas(64) std::atomic<int32_t> taken{0};  // pieces some thread has taken
  round_progress progress;

  // Thread t's part: the pieces it takes, each carried as far as its
  // neighbours allow, until every piece is taken and its own are done and
  // reported. A thread takes another piece when it has none or all of its
  // own wait, so a worker that comes late, or not at all, only leaves its
  // piece to another. Returns its deletions.
  int64_t carry(int32_t t);
};

}  // namespace FilterSpace
