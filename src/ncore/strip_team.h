// The threads that run a word-parallel kernel's iterations on several
// cores, kept for the whole run and met once per round of iterations
// (ncore/carried_round.h), straight into the run's buffers. The result is
// the same image and the same deletion count as the steps run one after
// another over the whole image.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/filtersettings.h"
#include "ncore/carried_round.h"
#include "ncore/worker_thread.h"

namespace FilterSpace {

// Workers that stay for all the rounds of one run: handing each round to
// threads that must first be started would cost more than many rounds
// take. Between rounds the workers spin a few microseconds, then sleep.
// Thread t adds the deletions of its part into the record's
// ChangeCounters[t]: there must be a slot for each of size() threads.
class strip_team {
 public:
  static constexpr int32_t kMostIterations = carried_round::kMostIterations;
  using step_buffers = carried_round::step_buffers;

  // Up to `threads` threads, the calling one counted. The teams alive in
  // the process share the processors: each round takes the team's share
  // of them as it is then (one each for the teams' callers, the rest
  // equally, except what some do not want), so a team made while others
  // run gets workers at once and the others give theirs back at their next
  // round. Workers that cannot be started are done without: the team is
  // never smaller than the caller.
  explicit strip_team(int32_t threads);
  ~strip_team();  // ends and joins the workers
  strip_team(const strip_team&) = delete;
  strip_team& operator=(const strip_team&) = delete;

  // Threads of the last round (or the first, before any), the caller counted.
  int32_t size() const;

  // Whole iterations of `kernel`: the buffers.size() steps (a multiple of
  // eight, at most 8 * kMostIterations) from the record's Step (a multiple
  // of eight), step k through `buffers[k]`, over only the bands of
  // `band_rows` rows numbered in `bands` (in increasing order; the others
  // must stay as they are throughout, their rows are counted as processed),
  // in one round (carried_round::open tells the rest). The processed cell
  // counts each iteration in turn up to 8 x total. False when a kernel
  // raised or returned false, or for a number of steps out of range.
  bool run_iterations(filtersettings* f, KernelFunction kernel,
                      std::span<const step_buffers> buffers, int32_t band_rows,
                      std::span<const int32_t> bands);
  // Makes room for rounds over up to `bands` bands, so that they need no
  // memory of their own (without it, the first that needs more makes it).
  void reserve_iteration(int32_t bands);

  struct shared;

 private:
  // Sets the workers the next round uses to the team's share, starting
  // those it never had.
  void take_share();

  std::unique_ptr<shared> s_;
  int32_t wanted_ = 0;  // workers it would use if it could
  int32_t processors_ = 1;  // the process may use, when the team was made
  std::vector<worker_handle> workers_;  // every worker it started, by number - 1
};

}  // namespace FilterSpace
