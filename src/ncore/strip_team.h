// Runs a word-parallel kernel's iterations divided into horizontal bands of
// whole rows, straight into the run's buffers, on a team of threads kept
// for the whole run; and the change check before each of them. The result
// is the same image and the same deletion count as the sub-passes run one
// after another over the whole image.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/filtersettings.h"
#include "ncore/worker_thread.h"

namespace FilterSpace {

// Workers that stay awake for all the rounds of one run. A thinning run is
// hundreds of iterations, most of them short once little is left to
// change, so handing work to sleeping threads for each would cost more
// than the work. Between rounds the workers spin for a while, then yield,
// then sleep.
//
// A round of iterations (run_iterations) cuts its bands into pieces, one
// per thread, each carried through all the round's sub-passes; a search
// (find_change) hands out bands a few at a time. Thread t adds its
// deletions into ChangeCounters[t]: the record's ChangeCounters must have a
// slot for each of size() threads. Progress goes into the host's processed
// cell in large batches; the kernel still reads the abort cell after every
// band.
class strip_team {
 public:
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

  // Where one step of an iteration reads and writes: `in` at `in_stride`,
  // `out` at the record's OutStride.
  struct step_buffers {
    uint8_t* in = nullptr;
    int32_t in_stride = 0;
    uint8_t* out = nullptr;
  };
  // Whole iterations of `kernel`: the buffers.size() steps (a multiple of
  // eight, at most 8 * kMostIterations) from the record's Step (a multiple
  // of eight), step k through `buffers[k]`, over only the bands of
  // `band_rows` rows numbered in `bands` (in increasing order; the others
  // must stay as they are throughout, their rows are counted as processed).
  // The bands are cut into pieces of neighbouring bands, one thread each,
  // and a thread carries its piece through all the steps, each band as soon
  // as the bands next to it have done the step before, waiting only where a
  // neighbouring piece has not yet done that at their common edge: all the
  // steps for one meeting of the team. With a tile map (the record's Tiles,
  // enabled) a band the map has nothing active in at a step is left as it
  // is. ChangeCounters[t] gets thread t's deletions of all the iterations.
  // The processed cell counts one iteration at a time, as over plain
  // sub-passes: it restarts for each (at the bands left out) and climbs to
  // 8 x total. False when a kernel raised or returned false,
  // or for a number of steps out of range.
  static constexpr int32_t kMostIterations = 8;
  bool run_iterations(filtersettings* f, KernelFunction kernel,
                      std::span<const step_buffers> buffers, int32_t band_rows,
                      std::span<const int32_t> bands);
  // Makes room for iterations over up to `bands` bands, so that they need
  // no memory of their own (without it, the first that needs more makes it).
  void reserve_iteration(int32_t bands);

  // Whether `check` finds a change in any of the bands of `band_rows` rows
  // numbered in `bands`: the team hands them out and stops at the first
  // band found. With `copy_to`, each band the check finds no change in is
  // copied from the input to that buffer (at the record's OutStride), pixel
  // bytes only. A check that raises counts as a change.
  using change_check = bool (*)(const filtersettings* f, int32_t y, int32_t rows);
  bool find_change(filtersettings* f, change_check check, int32_t band_rows,
                   std::span<const int32_t> bands, uint8_t* copy_to);

  struct shared;

 private:
  // Opens the round the shared state describes, takes part, closes it and
  // gathers the threads' results.
  bool open_round(filtersettings* f);

  // Sets the workers the next round uses to the team's share, starting
  // those it never had.
  void take_share();

  std::unique_ptr<shared> s_;
  int32_t wanted_ = 0;      // workers it would use if it could
  int32_t processors_ = 1;  // the process may use, when the team was made
  bool asked_ = false;      // the environment asked for a thread count
  std::vector<worker_handle> workers_;  // every worker it started, by number - 1
};

}  // namespace FilterSpace
