#include "ncore/strip_team.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <thread>

#include "engine/kernels.h"
#include "engine/progress.h"
#include "engine/tile_map.h"
#include "ncore/carried_round.h"
#include "util/cpu_load.h"
#include "util/processors.h"
#include "util/sizes.h"
#include "util/spin.h"

namespace FilterSpace {

namespace {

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
static_assert(kMostSteps <= INT8_MAX);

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
std::atomic<int32_t> workers_in_use{0};  // in the teams' last rounds

// The workers a team that wants `wanted` may hold from now on, of the
// process's `processors`: every team's caller uses one, and the rest is
// shared equally, except what the others do not want.
int32_t share_of_workers(int32_t wanted, int32_t processors) {
  const int32_t teams = std::max(1, teams_alive.load(std::memory_order_relaxed));
  const int32_t budget = std::max(0, processors - teams);
  const int32_t others = workers_wanted.load(std::memory_order_relaxed) - wanted;
  return std::clamp(std::max(budget / teams, budget - others), 0, wanted);
}

}  // namespace

// What a thread makes of its share of a sub-pass, on a line of its own, so
// that threads write nothing in common while they work and the caller
// gathers the results once every one is done.
struct alignas(64) thread_slot {
  std::atomic<bool> inside{false};  // from before its look at `closed` to done
  uint32_t generation = 0;          // of the sub-pass the results below are from
  int32_t deleted = 0;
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
// has claimed a band of it. The open round is written by the caller
// before it raises `generation`.
struct strip_team::shared : carried_round {
  int32_t threads = 1;
  std::unique_ptr<thread_slot[]> slots;  // one per thread

  // Workers 1 .. limit take part in the rounds; the others wait for it to
  // reach them. Set before a round opens.
  std::atomic<int32_t> limit{0};
  std::atomic<int32_t> limit_sleepers{0};

  std::atomic<uint32_t> generation{0};
  std::atomic<uint32_t> closed{0};
  std::atomic<bool> stopping{false};
  std::atomic<int32_t> worker_sleepers{0};
  std::atomic<int32_t> caller_sleepers{0};

  // What the open round does.
  enum class round { iteration, search } mode = round::iteration;
  std::vector<double> weights;   // per position: the cut's
  std::vector<float> band_cost;  // per band of the image, see run_iterations()
  // The open search: band positions handed out `claim` at a time.
  change_check check = nullptr;
  uint8_t* copy_to = nullptr;  // or null
  int32_t searched = 0, claim = 1;
  alignas(64) std::atomic<int32_t> next_claim{0};
  std::atomic<bool> found{false};

  void work(int32_t t, uint32_t g) {
    int64_t deleted = 0;
    switch (mode) {
      case round::iteration: deleted = carry(t); break;
      case round::search: search(); break;
    }
    thread_slot& slot = slots[static_cast<size_t>(t)];
    slot.generation = g;
    slot.deleted = static_cast<int32_t>(std::min<int64_t>(deleted, INT32_MAX));
  }

  // Claims bands until one has a change, or none is left. Each band
  // searched without one is copied when asked to.
  void search() {
    while (!found.load(std::memory_order_relaxed) && search_claim()) {
    }
  }
  // One claim; whether another may be worth making.
  bool search_claim() {
    const int32_t first = next_claim.fetch_add(claim, std::memory_order_relaxed);
    for (int32_t i = first; i < std::min(searched, first + claim); ++i) {
      const int32_t y = list[i] * band_rows;
      if (check_and_copy(check, f, y, std::min(band_rows, f->Height - y), copy_to)) {
        found.store(true, std::memory_order_relaxed);
        return false;
      }
    }
    return first + claim < searched;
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
  s_->slots = std::make_unique<thread_slot[]>(most);
  s_->pieces = std::make_unique<carried_piece[]>(most);
  s_->tops = std::make_unique<edge_progress[]>(most);
  s_->bottoms = std::make_unique<edge_progress[]>(most);
  s_->owned = std::make_unique<owned_piece[]>(most);
  workers_.reserve(most - 1);
  wanted_ = static_cast<int32_t>(most) - 1;
  processors_ = processor_count();  // read once: the rounds are many
  asked_ = thread_count_asked();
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
  workers_in_use.fetch_sub(s.threads - 1, std::memory_order_relaxed);
  teams_alive.fetch_sub(1, std::memory_order_relaxed);
}

void strip_team::take_share() {
  shared& s = *s_;
  // Fewer where other work takes some of the processors: a worker that has
  // to wait for its core holds up every round. A count the environment
  // asked for is used as asked.
  int32_t processors = processors_;
  if (wanted_ > 0 && !asked_) {
    // The teams' workers spin between rounds and the other teams' callers
    // run: none of them is other work.
    const int32_t own = teams_alive.load(std::memory_order_relaxed) - 1 +
                        workers_in_use.load(std::memory_order_relaxed);
    if (const auto free = processors_free_of_other_work(own))
      processors = std::min(processors, *free);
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
  workers_in_use.fetch_add(used - (s.threads - 1), std::memory_order_relaxed);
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
  // Every started worker: one the team no longer uses may still be on its
  // way out of the round it saw open.
  for (int32_t t = 0; t <= static_cast<int32_t>(workers_.size()); ++t) {
    thread_slot& slot = s.slots[static_cast<size_t>(t)];
    if (t > 0) wait_until(slot.inside, [](bool in) { return !in; }, s.caller_sleepers);
    if (t >= s.threads) continue;
    if (slot.generation != g) continue;  // came too late to take part
    int32_t& counter = f->ChangeCounters[t];
    counter = static_cast<int32_t>(std::min<int64_t>(int64_t{counter} + slot.deleted, INT32_MAX));
  }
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
  const int64_t left_out = 8 * skipped * f->Width;
  add_to_processed_cell(f->ProcessingPtr, left_out);
  if (count == 0) {
    // Nothing carried: each later iteration counts its bands left out too.
    for (int32_t j = 1; j < steps / 8; ++j) restart_processed_cell(f->ProcessingPtr, left_out);
    return true;
  }
  assert(std::adjacent_find(bands.begin(), bands.end(), std::greater_equal<>()) == bands.end());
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
  assert(pos == count);  // every band in a piece
  s.piece_count = pieces;
  s.taken.store(0, std::memory_order_relaxed);
  s.progress.open(f->ProcessingPtr, pieces, steps / 8, left_out);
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
  s.searched = static_cast<int32_t>(bands.size());
  // Claims small enough that threads end together, large enough that
  // they seldom meet on the counter.
  s.claim = std::max(1, s.searched / (8 * s.threads));
  s.next_claim.store(0, std::memory_order_relaxed);
  // A change mostly shows at once: the caller makes the first claim
  // before it wakes the team.
  if (s.search_claim()) open_round(f);
  return s.found.load(std::memory_order_relaxed);
}

}  // namespace FilterSpace
