#include "ncore/strip_team.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>

#include "engine/kernels.h"
#include "engine/progress.h"
#include "engine/tile_map.h"
#include "ncore/division.h"
#include "util/cpu_load.h"
#include "util/processors.h"
#include "util/sizes.h"
#include "util/spin.h"

namespace FilterSpace {

namespace {

// Waiting goes from spinning (tens of microseconds: what the driver needs
// between two sub-passes) to yielding the processor (about a millisecond:
// a thread descheduled on a busy machine gets its core back) to sleeping.
constexpr int kSpins = 1000;
constexpr int kYields = 1000;

// Processed pixels a thread gathers before it adds them to the host's cell
// (the caller adds the rest once the sub-pass is done): few writes to a
// line the host's abort cell may share, yet a bar that moves within the
// long sub-passes of a large image.
constexpr int64_t kProgressBatch = int64_t{1} << 24;

// A round's pieces hold at least this many bands each when there are
// enough: a piece of one band waits for both neighbours at every step.
constexpr int32_t kBandsPerPiece = 2;
// What a band costs whatever it holds, in active tiles' worth: one with
// an active tile at the round's first step, and one without (mostly
// left alone, unless a neighbour's change reaches it).
constexpr int64_t kBandWeight = 16;
constexpr int64_t kIdleBandWeight = 1;
// Steps a round may carry: a band's count of them is a byte.
constexpr int32_t kMostSteps = 8 * strip_team::kMostIterations;
// Spins a thread that has nothing it can do waits before it takes a piece
// meant for a thread that has not come yet.
constexpr int32_t kTakeOthersAfter = 200;

// Waits until `done(value)`.
template <typename T, typename Done>
void wait_until(const std::atomic<T>& value, Done done, std::atomic<int32_t>& sleepers) {
  for (int i = 0; i < kSpins + kYields; ++i) {
    if (done(value.load(std::memory_order_seq_cst))) return;
    if (i < kSpins)
      cpu_relax();
    else
      std::this_thread::yield();
  }
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  T now;
  while (!done(now = value.load(std::memory_order_seq_cst))) value.wait(now);
  sleepers.fetch_sub(1, std::memory_order_relaxed);
}

// Wakes the sleepers of `value` after a change. A sleeper counts itself
// before it looks at the value, and the change was made before this looks
// at the count, so either it sees the change or it is woken.
template <typename T>
void announce(std::atomic<T>& value, const std::atomic<int32_t>& sleepers) {
  if (sleepers.load(std::memory_order_seq_cst) > 0) value.notify_all();
}

// The teams alive in the process and the workers they would use if they
// could. Runs that a host starts from several threads at once share the
// processors: at the start of each round a team takes its share, so a run
// that starts while others go on gets workers at once, and the others give
// theirs back at their next round; the workers of a run that ends go to
// those still running.
std::atomic<int32_t> teams_alive{0};
std::atomic<int32_t> workers_wanted{0};

// The workers a team that wants `wanted` may hold from now on, of the
// process's `processors`: every team's caller uses one, and the rest is
// shared equally, except what the others do not want.
int32_t share_of_workers(int32_t wanted, int32_t processors) {
  const int32_t teams = std::max(1, teams_alive.load(std::memory_order_relaxed));
  const int32_t budget = std::max(0, processors - teams);
  const int32_t others = workers_wanted.load(std::memory_order_relaxed) - wanted;
  return std::clamp(std::max(budget / teams, budget - others), 0, wanted);
}

// Adds `pixels` to the host's processed cell, if there is one.
void add_processed(const filtersettings* f, int64_t pixels) {
  add_to_processed_cell(f->ProcessingPtr, pixels);
}

// Restarts the host's processed cell, if there is one, at `pixels`.
void store_processed(const filtersettings* f, int64_t pixels) {
  restart_processed_cell(f->ProcessingPtr, pixels);
}

}  // namespace

// The bands a thread takes first: neighbouring bands on one thread keep
// their rows in that core's cache from one sub-pass to the next. A thread
// done with its own goes on with the others' bands from the same counters.
struct alignas(64) band_range {
  std::atomic<int32_t> next{0};
  int32_t end = 0;
};

// Neighbouring bands one thread carries through all the steps of a
// round: set when the round opens, its owner once when it is taken.
struct alignas(64) carried_piece {
  int32_t lo = 0, hi = 0;      // positions lo .. hi - 1 in the band list
  bool joins_above = false;    // its first band lies right below the piece above's last
  bool joins_below = false;    // its last band lies right above the piece below's first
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
  int32_t left = 0;   // band steps still to do
  int64_t spent = 0;  // nanoseconds in its steps so far
  int32_t done_in[strip_team::kMostIterations] = {};  // band steps done, per iteration
  int32_t reported = 0;  // iterations it has reported done
};

// What a thread makes of its share of a sub-pass, on a line of its own, so
// that threads write nothing in common while they work and the caller
// gathers the results once every one is done.
struct alignas(64) thread_slot {
  std::atomic<bool> inside{false};  // from before its look at `closed` to done
  uint32_t generation = 0;          // of the sub-pass the results below are from
  int32_t deleted = 0;
  int64_t pending = 0;  // processed pixels not yet added to the host's cell
};

// How a sub-pass is opened and closed. The caller writes the sub-pass's
// fields, then opens it by raising `generation`. A worker that sees a new
// generation marks itself `inside`, then reads the generation again and
// works only if that one is not `closed` yet. The caller takes bands too;
// once every band is claimed it marks the generation closed and waits for
// each worker to be out. Both sides write before they read what the other
// wrote (all sequentially consistent), so a worker is either seen inside
// and waited for, or sees the close and touches nothing. A worker that the
// machine has descheduled therefore never holds up a sub-pass unless it
// has claimed a band of it.
struct strip_team::shared {
  // The open sub-pass, written by the caller before it raises `generation`.
  filtersettings* f = nullptr;
  KernelFunction kernel = nullptr;
  int32_t band_rows = 1;
  const int32_t* list = nullptr;  // band numbers, or null: band i is position i
  int32_t threads = 1;
  std::unique_ptr<band_range[]> ranges;  // one per thread
  std::unique_ptr<thread_slot[]> slots;  // one per thread

  // Workers 1 .. limit take part in the rounds; the others wait for it to
  // reach them. Set before a round opens.
  std::atomic<int32_t> limit{0};
  std::atomic<int32_t> limit_sleepers{0};

  std::atomic<uint32_t> generation{0};
  std::atomic<uint32_t> closed{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> failed{false};
  std::atomic<int32_t> worker_sleepers{0};
  std::atomic<int32_t> caller_sleepers{0};

  // What the open round does.
  enum class round { iteration, search } mode = round::iteration;
  // The open iterations: `steps` steps, step k through buffers[k].
  const step_buffers* buffers = nullptr;
  int32_t steps = 8;
  std::unique_ptr<carried_piece[]> pieces;  // up to one per thread
  std::unique_ptr<edge_progress[]> tops, bottoms;  // per piece
  std::unique_ptr<owned_piece[]> owned;            // per piece
  std::vector<int8_t> band_steps;                  // per position, see carry()
  std::vector<double> weights;                     // per position: the cut's
  std::vector<float> band_cost;                    // per band of the image, see run_iterations()
  int32_t piece_count = 0;
  alignas(64) std::atomic<int32_t> taken{0};  // pieces some thread has taken
  // The host's cell counts one iteration at a time, as the plain
  // sub-passes do: pixels of an iteration are added only once the cell has
  // restarted for it, when every piece has reported the one before done.
  // A piece reports an iteration once it is at that iteration in the cell
  // and its bands are done with it, after its thread has added what it
  // still held of it.
  alignas(64) std::atomic<int32_t> counting{0};  // the iteration the cell counts
  std::atomic<int32_t> unreported[strip_team::kMostIterations] = {};  // pieces, per iteration
  int64_t left_out_pixels = 0;  // what each iteration counts for the bands left out

  // The open search.
  change_check check = nullptr;
  uint8_t* copy_to = nullptr;  // or null
  std::atomic<bool> found{false};

  void work(int32_t t, uint32_t g) {
    switch (mode) {
      case round::iteration: carry(t, g); break;
      case round::search: search(t, g); break;
    }
  }

  // Hands out `count` band positions: thread t starts on the t-th of equal
  // shares of them.
  void share_out(int32_t count) {
    for (int32_t t = 0; t < threads; ++t) {
      band_range& range = ranges[static_cast<size_t>(t)];
      const row_range share = split_rows(count, threads, t);
      range.next.store(share.begin, std::memory_order_relaxed);
      range.end = share.end;
    }
  }

  // Thread t's band positions, then whatever others left, until none is
  // left or `stop()`: calls band(position) for each it claims.
  template <typename Stop, typename Band>
  void claim_bands(int32_t t, Stop stop, Band band) {
    for (int32_t other = 0; other < threads; ++other) {
      band_range& range = ranges[static_cast<size_t>((t + other) % threads)];
      // A look before the claim: most ranges are used up by the time a
      // thread comes to them, and a read shares the line where a claim
      // would take it from its owner.
      while (!stop() && range.next.load(std::memory_order_relaxed) < range.end) {
        const int32_t i = range.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= range.end) break;
        band(i);
      }
    }
  }

  // Thread t's bands of a search until one band has a change. Each band
  // searched without one is copied when asked to.
  void search(int32_t t, uint32_t g) {
    const auto stop = [this] { return found.load(std::memory_order_relaxed); };
    claim_bands(t, stop, [&](int32_t i) {
      const int32_t y = list[i] * band_rows;
      const int32_t h = std::min(band_rows, f->Height - y);
      if (check_and_copy(check, f, y, h, copy_to)) found.store(true, std::memory_order_relaxed);
    });
    slots[static_cast<size_t>(t)].generation = g;
    slots[static_cast<size_t>(t)].deleted = 0;
    slots[static_cast<size_t>(t)].pending = 0;
  }

  // Thread t's part of a round of iterations: the pieces it takes, each
  // carried as far as its neighbours allow, until every piece is taken and
  // its own are done and reported. A thread takes a piece when it has none or all of its own wait,
  // so a worker that comes late, or not at all, only leaves its piece to
  // another.
  void carry(int32_t t, uint32_t g) {
    int64_t deleted = 0;
    int32_t counter = 0;
    filtersettings task = *f;
    task.ChangeCounters = &counter;
    task.TaskIndex = 0;
    task.ProcessingPtr = nullptr;
    TileMap* const tiles = f->Tiles;
    const int32_t first = f->Step;
    const int32_t iterations = steps / 8;
    int64_t held[strip_team::kMostIterations] = {};  // processed pixels, per iteration
    int64_t* pending = held;  // the iteration of the step being run
    // Adds what this thread holds of iteration j, if the cell counts it.
    const auto pass_on = [&](int32_t j) {
      if (held[j] == 0 || counting.load(std::memory_order_acquire) < j) return;
      add_processed(f, held[j]);
      held[j] = 0;
    };
    // Step k of the bands at positions pos .. end - 1, neighbours in the
    // image: one kernel call, which skips what the map has nothing active in.
    const auto bands_step = [&](int32_t k, int32_t pos, int32_t end) {
      const int32_t step = first + k;
      pending = held + k / 8;
      if (tiles != nullptr && tiles->enabled() && !abort_requested(*f)) {
        if (step == 2)
          for (int32_t i = pos; i < end; ++i) tiles->use_objects(list[i]);
        // Bands with nothing active at either end need no call: their bytes
        // in `out` are already right.
        const auto left_alone = [&](int32_t i) {
          const int32_t band = list[i];
          if (tiles->row_active(band, step)) return false;
          tiles->clear_next(band, step);
          *pending += int64_t{std::min(band_rows, f->Height - band * band_rows)} * f->Width;
          return true;
        };
        while (pos < end && left_alone(pos)) ++pos;
        while (end > pos && left_alone(end - 1)) --end;
        if (pos == end) return;
      }
      const int32_t y = list[pos] * band_rows;
      const int32_t h = static_cast<int32_t>(
          std::min<int64_t>(f->Height, int64_t{list[end - 1]} * band_rows + band_rows) - y);
      task.SubPass = step % 8;
      task.Step = step;
      task.InData = buffers[k].in;
      task.InStride = buffers[k].in_stride;
      task.OutData = buffers[k].out + static_cast<intptr_t>(y) * f->OutStride;
      task.PendingPixels = 0;
      counter = 0;
      try {
        if (!kernel(&task, 0, y, f->Width, h, nullptr)) failed.store(true, std::memory_order_relaxed);
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
      }
      deleted += counter;
      *pending += task.PendingPixels;
      if (*pending >= kProgressBatch) pass_on(k / 8);
    };
    // The bands of a call: neighbours in the image, and few enough pixels
    // for the kernel's pending count.
    const int32_t call_bands = static_cast<int32_t>(
        std::max<int64_t>(1, (int64_t{1} << 30) / (int64_t{band_rows} * f->Width)));
    // Each band of a piece goes on to its next step as soon as the bands
    // next to it in the image have done the step before (a step reads one
    // row above and below, and writes the buffer those bands read at the
    // step before), so inside a piece some bands may be a few steps ahead
    // of others, and a piece waits for a neighbour only at its edge bands,
    // which it does first. Steps done, per position: piece i's from
    // 64 * i on, so no two pieces' counts share a line.
    const auto done = [&](const owned_piece& o, int32_t pos) -> int8_t& {
      return band_steps[static_cast<size_t>(pos) + 64 * static_cast<size_t>(o.piece)];
    };
    const auto adjacent = [&](int32_t pos) { return list[pos] == list[pos - 1] + 1; };
    // Whether the bands above and below position `pos` have done step k - 1.
    const auto ready = [&](const owned_piece& o, int32_t pos, int32_t k) {
      const carried_piece& p = pieces[static_cast<size_t>(o.piece)];
      const bool above =
          pos == p.lo ? !p.joins_above || bottoms[static_cast<size_t>(o.piece - 1)].done.load(
                                              std::memory_order_acquire) >= k
                      : !adjacent(pos) || done(o, pos - 1) >= k;
      if (!above) return false;
      return pos == p.hi - 1 ? !p.joins_below || tops[static_cast<size_t>(o.piece + 1)].done.load(
                                                     std::memory_order_acquire) >= k
                             : !adjacent(pos + 1) || done(o, pos + 1) >= k;
    };
    // Step k of piece o's bands at positions pos .. end - 1, counted as
    // done. The time a piece's steps take tells how the next round's
    // pieces are cut.
    const auto step_bands = [&](owned_piece& o, int32_t k, int32_t pos, int32_t end) {
      const auto start = std::chrono::steady_clock::now();
      bands_step(k, pos, end);
      o.spent += std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
      for (int32_t q = pos; q < end; ++q) done(o, q) = static_cast<int8_t>(k + 1);
      o.done_in[k / 8] += end - pos;
      o.left -= end - pos;
    };
    // Every step a piece's bands can take now, edge bands first; whether
    // there was any.
    const auto advance = [&](owned_piece& o) {
      const carried_piece& p = pieces[static_cast<size_t>(o.piece)];
      bool moved = false;
      const auto edge = [&](int32_t pos) {
        const int32_t k = done(o, pos);
        if (k >= steps || !ready(o, pos, k)) return;
        step_bands(o, k, pos, pos + 1);
        if (pos == p.lo)
          tops[static_cast<size_t>(o.piece)].done.store(k + 1, std::memory_order_release);
        if (pos == p.hi - 1)
          bottoms[static_cast<size_t>(o.piece)].done.store(k + 1, std::memory_order_release);
        moved = true;
      };
      edge(p.lo);
      if (p.hi - 1 > p.lo) edge(p.hi - 1);
      // The inside, in runs of neighbouring bands at one step: one kernel
      // call each.
      for (int32_t pos = p.lo + 1; pos < p.hi - 1;) {
        const int32_t k = done(o, pos);
        if (k >= steps || !ready(o, pos, k)) {
          ++pos;
          continue;
        }
        int32_t end = pos + 1;
        while (end < p.hi - 1 && end - pos < call_bands && adjacent(end) && done(o, end) == k)
          ++end;
        // Only the run's last band can still wait, for the band after it.
        if (end - 1 > pos && !ready(o, end - 1, k)) --end;
        step_bands(o, k, pos, end);
        moved = true;
        pos = end;
        // The edges again: a neighbour may be waiting for them, and the
        // inside can wait.
        edge(p.lo);
        if (p.hi - 1 > p.lo) edge(p.hi - 1);
      }
      return moved;
    };
    int32_t mine = -1;  // the pieces this thread took, linked through `next`
    const auto take = [&](int32_t i) {
      int32_t none = -1;
      if (!pieces[static_cast<size_t>(i)].owner.compare_exchange_strong(none, t,
                                                                        std::memory_order_relaxed))
        return false;
      taken.fetch_add(1, std::memory_order_relaxed);
      const carried_piece& p = pieces[static_cast<size_t>(i)];
      owned[static_cast<size_t>(i)] = {mine, i, steps * (p.hi - p.lo)};
      mine = i;
      return true;
    };
    // Piece t is thread t's: the same thread on the same rows from one
    // round to the next finds them in its cache.
    if (t < piece_count) take(t);
    // Reports the iterations piece o is done with, as far as the cell
    // counts: the last piece to report one restarts the cell for the next.
    const auto report = [&](owned_piece& o) {
      const carried_piece& p = pieces[static_cast<size_t>(o.piece)];
      while (o.reported < iterations && o.done_in[o.reported] == 8 * (p.hi - p.lo) &&
             counting.load(std::memory_order_acquire) >= o.reported) {
        const int32_t j = o.reported++;
        pass_on(j);
        if (unreported[j].fetch_sub(1, std::memory_order_acq_rel) == 1 && j + 1 < iterations) {
          store_processed(f, left_out_pixels);
          counting.store(j + 1, std::memory_order_release);
        }
      }
    };
    int32_t idle = 0;
    for (;;) {
      bool moved = false, unfinished = false;
      for (int32_t j = mine; j >= 0; j = owned[static_cast<size_t>(j)].next) {
        owned_piece& o = owned[static_cast<size_t>(j)];
        while (o.left > 0 && advance(o)) moved = true;
        report(o);
        unfinished = unfinished || o.reported < iterations;
      }
      if (moved) {
        idle = 0;
        continue;
      }
      const bool all_taken = taken.load(std::memory_order_relaxed) == piece_count;
      if (!unfinished && all_taken) break;
      // Another thread's piece once this one has waited a while for it:
      // its owner may be about to come, or descheduled.
      if (!all_taken && idle >= kTakeOthersAfter) {
        bool took = false;
        for (int32_t i = 0; i < piece_count && !took; ++i)
          took = pieces[static_cast<size_t>(i)].owner.load(std::memory_order_relaxed) < 0 &&
                 take(i);
        if (took) continue;
      }
      if (++idle < kSpins)
        cpu_relax();
      else
        std::this_thread::yield();
    }
    thread_slot& slot = slots[static_cast<size_t>(t)];
    slot.generation = g;
    slot.deleted = static_cast<int32_t>(std::min<int64_t>(deleted, INT32_MAX));
    slot.pending = 0;  // every iteration's pixels were added as it was counted
  }

  void serve(int32_t t) {
    uint32_t seen = 0;
    for (;;) {
      // A worker the team does not use for now sleeps apart, so that the
      // rounds it takes no part in do not wake it.
      wait_until(limit, [t](int32_t l) { return l >= t; }, limit_sleepers);
      wait_until(generation, [seen](uint32_t g) { return g != seen; }, worker_sleepers);
      std::atomic<bool>& inside = slots[static_cast<size_t>(t)].inside;
      inside.store(true, std::memory_order_seq_cst);
      seen = generation.load(std::memory_order_seq_cst);
      const bool stop = stopping.load(std::memory_order_seq_cst);
      if (!stop && t <= limit.load(std::memory_order_seq_cst) &&
          closed.load(std::memory_order_seq_cst) != seen)
        work(t, seen);
      inside.store(false, std::memory_order_seq_cst);
      announce(inside, caller_sleepers);
      if (stop) return;
    }
  }
};

strip_team::strip_team(int32_t threads) : s_(std::make_unique<shared>()) {
  const auto most = static_cast<size_t>(std::max(1, threads));
  s_->ranges = std::make_unique<band_range[]>(most);
  s_->slots = std::make_unique<thread_slot[]>(most);
  s_->pieces = std::make_unique<carried_piece[]>(most);
  s_->tops = std::make_unique<edge_progress[]>(most);
  s_->bottoms = std::make_unique<edge_progress[]>(most);
  s_->owned = std::make_unique<owned_piece[]>(most);
  workers_.reserve(most - 1);
  wanted_ = static_cast<int32_t>(most) - 1;
  processors_ = processor_count();  // read once: the rounds are many
  teams_alive.fetch_add(1, std::memory_order_relaxed);
  workers_wanted.fetch_add(wanted_, std::memory_order_relaxed);
  take_share();
}

strip_team::~strip_team() {
  shared& s = *s_;
  s.stopping.store(true, std::memory_order_seq_cst);
  s.limit.store(INT32_MAX, std::memory_order_seq_cst);
  announce(s.limit, s.limit_sleepers);
  s.generation.fetch_add(1, std::memory_order_seq_cst);
  announce(s.generation, s.worker_sleepers);
  workers_.clear();  // joins
  workers_wanted.fetch_sub(wanted_, std::memory_order_relaxed);
  teams_alive.fetch_sub(1, std::memory_order_relaxed);
}

void strip_team::take_share() {
  shared& s = *s_;
  // Fewer where other work takes some of the processors: a worker that has
  // to wait for its core holds up every round.
  int32_t processors = processors_;
  if (wanted_ > 0) {
    if (const auto free = processors_free_of_other_work()) processors = std::min(processors, *free);
  }
  const int32_t share = share_of_workers(wanted_, processors);
  // Workers never started before come from the pool; one that cannot be
  // started leaves fewer threads, same result.
  shared* const team = s_.get();
  for (auto i = static_cast<int32_t>(workers_.size()); i < share; ++i) {
    try {
      workers_.push_back(start_worker_thread([team, i] { team->serve(i + 1); }));
    } catch (...) {
      break;
    }
  }
  const int32_t used = std::min(share, static_cast<int32_t>(workers_.size()));
  s.limit.store(used, std::memory_order_seq_cst);
  if (used > s.threads - 1) announce(s.limit, s.limit_sleepers);
  s.threads = 1 + used;
}

int32_t strip_team::size() const { return s_->threads; }

void strip_team::reserve_iteration(int32_t bands) {
  const auto n = static_cast<size_t>(std::max(0, bands));
  s_->band_steps.reserve(n + 64 * static_cast<size_t>(s_->threads));
  s_->weights.reserve(n);
  s_->band_cost.resize(n, 1.0f);
}

bool strip_team::open_round(filtersettings* f) {
  shared& s = *s_;
  s.failed.store(false, std::memory_order_relaxed);
  const uint32_t g = s.generation.fetch_add(1, std::memory_order_seq_cst) + 1;
  announce(s.generation, s.worker_sleepers);
  s.work(0, g);  // returns once every band has been claimed (or every piece done)
  s.closed.store(g, std::memory_order_seq_cst);
  int64_t pending = 0;
  // Every started worker: one the team no longer uses may still be on its
  // way out of the round it saw open.
  for (int32_t t = 0; t <= static_cast<int32_t>(workers_.size()); ++t) {
    thread_slot& slot = s.slots[static_cast<size_t>(t)];
    if (t > 0) wait_until(slot.inside, [](bool in) { return !in; }, s.caller_sleepers);
    if (t >= s.threads) continue;
    if (slot.generation != g) continue;  // came too late to take part
    int32_t& counter = f->ChangeCounters[t];
    counter = static_cast<int32_t>(std::min<int64_t>(int64_t{counter} + slot.deleted, INT32_MAX));
    pending += slot.pending;
  }
  add_processed(f, pending);
  return !s.failed.load(std::memory_order_relaxed);
}

bool strip_team::run_iterations(filtersettings* f, KernelFunction kernel,
                                std::span<const step_buffers> buffers, int32_t band_rows,
                                std::span<const int32_t> bands) {
  shared& s = *s_;
  band_rows = std::max(1, band_rows);
  const auto steps = static_cast<int32_t>(buffers.size());
  if (steps < 8 || steps % 8 != 0 || steps > kMostSteps) return false;
  const auto count = static_cast<int32_t>(bands.size());
  int64_t skipped = f->Height;
  for (const int32_t b : bands)
    skipped -= std::min<int64_t>(band_rows, f->Height - int64_t{b} * band_rows);
  s.left_out_pixels = 8 * skipped * f->Width;
  add_processed(f, s.left_out_pixels);
  if (count == 0) {
    // Nothing carried: each later iteration counts its bands left out too.
    for (int32_t j = 1; j < steps / 8; ++j) store_processed(f, s.left_out_pixels);
    return true;
  }
  s.f = f;
  s.kernel = kernel;
  s.band_rows = band_rows;
  s.list = bands.data();
  s.buffers = buffers.data();
  s.steps = steps;
  s.mode = shared::round::iteration;
  // Pieces of about equal work: a band costs a little whatever it holds,
  // and then by the tiles the map has active in it, times what bands there
  // took in the iterations before (per unit of that weight, against the
  // others): what a tile costs differs from band to band, and an image
  // changes little from one iteration to the next.
  TileMap* const tiles = f->Tiles != nullptr && f->Tiles->enabled() ? f->Tiles : nullptr;
  take_share();
  const int32_t pieces = std::clamp(count / kBandsPerPiece, 1, s.threads);
  const auto needed = static_cast<size_t>(bands.back()) + 1;
  if (s.band_cost.size() < needed) s.band_cost.resize(needed, 1.0f);
  s.weights.resize(static_cast<size_t>(count));
  double total = 0;
  for (int32_t pos = 0; pos < count; ++pos) {
    int64_t base = kBandWeight + ceil_div(f->Width, TileMap::kTileWidth);
    if (tiles != nullptr) {
      const int32_t active = tiles->active_tiles(bands[pos], f->Step);
      base = active == 0 ? kIdleBandWeight : kBandWeight + active;
    }
    const double w = static_cast<double>(base) * s.band_cost[static_cast<size_t>(bands[pos])];
    s.weights[static_cast<size_t>(pos)] = w;
    total += w;
  }
  double sum = 0;
  int32_t pos = 0;
  for (int32_t i = 0; i < pieces; ++i) {
    carried_piece& p = s.pieces[static_cast<size_t>(i)];
    p.lo = pos;
    // At least one band each, and one left for each piece after it.
    const double goal = total * (i + 1) / pieces;
    const double before = sum;
    do {
      sum += s.weights[static_cast<size_t>(pos++)];
    } while (pos < count - (pieces - 1 - i) && sum < goal);
    if (i == pieces - 1) {
      for (; pos < count; ++pos) sum += s.weights[static_cast<size_t>(pos)];
    }
    p.hi = pos;
    p.weight = sum - before;
    p.joins_above = i > 0 && bands[p.lo] == bands[p.lo - 1] + 1;
    p.joins_below = false;
    if (i > 0) s.pieces[static_cast<size_t>(i - 1)].joins_below = p.joins_above;
    p.owner.store(-1, std::memory_order_relaxed);
    s.tops[static_cast<size_t>(i)].done.store(0, std::memory_order_relaxed);
    s.bottoms[static_cast<size_t>(i)].done.store(0, std::memory_order_relaxed);
  }
  s.piece_count = pieces;
  s.taken.store(0, std::memory_order_relaxed);
  s.counting.store(0, std::memory_order_relaxed);
  for (int32_t j = 0; j < steps / 8; ++j) s.unreported[j].store(pieces, std::memory_order_relaxed);
  const size_t counts = static_cast<size_t>(count) + 64 * static_cast<size_t>(pieces);
  if (s.band_steps.size() < counts) s.band_steps.resize(counts);
  std::fill_n(s.band_steps.begin(), counts, int8_t{0});
  const bool ok = open_round(f);
  // Each piece's bands cost more the longer it took per unit of weight
  // than all pieces together, halfway there at each round.
  // Every piece was taken, so each one's owned record is this round's.
  double spent = 0;
  for (int32_t i = 0; i < pieces; ++i)
    spent += static_cast<double>(s.owned[static_cast<size_t>(i)].spent);
  if (spent > 0 && pieces > 1) {
    for (int32_t i = 0; i < pieces; ++i) {
      const carried_piece& p = s.pieces[static_cast<size_t>(i)];
      const double took = static_cast<double>(s.owned[static_cast<size_t>(i)].spent);
      const double ratio = std::clamp(took / spent * total / p.weight, 0.25, 4.0);
      const auto factor = static_cast<float>(std::sqrt(ratio));
      for (int32_t q = p.lo; q < p.hi; ++q) {
        float& cost = s.band_cost[static_cast<size_t>(bands[q])];
        cost = std::clamp(cost * factor, 1.0f / 64, 64.0f);
      }
    }
  }
  return ok;
}

bool strip_team::find_change(filtersettings* f, change_check check, int32_t band_rows,
                             std::span<const int32_t> bands, uint8_t* copy_to) {
  shared& s = *s_;
  band_rows = std::max(1, band_rows);
  s.f = f;
  s.band_rows = band_rows;
  s.list = bands.data();
  s.check = check;
  s.copy_to = copy_to;
  s.found.store(false, std::memory_order_relaxed);
  s.mode = shared::round::search;
  take_share();
  s.share_out(static_cast<int32_t>(bands.size()));
  open_round(f);
  return s.found.load(std::memory_order_relaxed);
}

}  // namespace FilterSpace
