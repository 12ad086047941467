#include "ncore/strip_team.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/progress.h"
#include "ncore/carried_round.h"
#include "util/processors.h"
#include "util/spin.h"

namespace FilterSpace {

namespace {

// Waits until `done(value)`: spins a while (util/spin.h), then sleeps.
template <typename T, typename Done>
void wait_until(const std::atomic<T>& value, Done done, std::atomic<int32_t>& sleepers) {
  if (spin_for([&] { return done(value.load(std::memory_order_seq_cst)); })) return;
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

// Restarts the host's processed cell, if there is one, at `pixels`.
void store_processed(const filtersettings* f, int64_t pixels) {
  if (f->ProcessingPtr == nullptr) return;
  std::atomic_ref<int32_t>(*f->ProcessingPtr).store(0, std::memory_order_seq_cst);
  add_to_processed_cell(f->ProcessingPtr, pixels);
}

}  // namespace

// What a thread made of a round, on a line of its own, so that threads
// write nothing in common while they work and the caller gathers the
// results once every one is done.
struct alignas(64) thread_slot {
  std::atomic<bool> inside{false};  // from before its look at `closed` to done
  uint32_t generation = 0;          // of the round the deletions are from
  int32_t deleted = 0;
};

// How a round is opened and closed. The caller sets the round up, then
// opens it by raising `generation`. A worker that sees a new generation
// marks itself `inside`, then reads the generation again and works only if
// that one is not `closed` yet. The caller takes part too; once the round
// is done it marks the generation closed and waits for each worker to be
// out. Both sides write before they read what the other wrote (all
// sequentially consistent), so a worker is either seen inside and waited
// for, or sees the close and touches nothing. A worker that the machine
// has descheduled therefore never holds up a round unless it has claimed a
// band of it.
struct strip_team::shared {
  int32_t threads = 1;                   // of the open round, the caller counted
  std::unique_ptr<thread_slot[]> slots;  // one per thread
  std::unique_ptr<carried_round> round;

  // Workers 1 .. limit take part in the rounds; the others wait for it to
  // reach them. Set before a round opens.
  std::atomic<int32_t> limit{0};
  std::atomic<int32_t> limit_sleepers{0};
  std::atomic<uint32_t> generation{0};
  std::atomic<uint32_t> closed{0};
  std::atomic<bool> stopping{false};
  std::atomic<int32_t> worker_sleepers{0};
  std::atomic<int32_t> caller_sleepers{0};

  // Thread t's part of round g.
  void take_part(int32_t t, uint32_t g) {
    const int64_t deleted = round->take_part(t);
    thread_slot& slot = slots[static_cast<size_t>(t)];
    slot.generation = g;
    slot.deleted = static_cast<int32_t>(std::min<int64_t>(deleted, INT32_MAX));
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
        take_part(t, seen);
      inside.store(false, std::memory_order_seq_cst);
      announce(inside, caller_sleepers);
      if (stop) return;
    }
  }
};

strip_team::strip_team(int32_t threads) : s_(std::make_unique<shared>()) {
  const int32_t most = std::max(1, threads);
  s_->slots = std::make_unique<thread_slot[]>(static_cast<size_t>(most));
  s_->round = std::make_unique<carried_round>(most);
  workers_.reserve(static_cast<size_t>(most - 1));
  wanted_ = most - 1;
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
  const int32_t share = share_of_workers(wanted_, processors_);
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

void strip_team::reserve_iteration(int32_t bands) { s_->round->reserve(bands); }

bool strip_team::run_iterations(filtersettings* f, KernelFunction kernel,
                                std::span<const step_buffers> buffers, int32_t band_rows,
                                std::span<const int32_t> bands) {
  shared& s = *s_;
  band_rows = std::max(1, band_rows);
  const auto steps = static_cast<int32_t>(buffers.size());
  if (steps < 8 || steps % 8 != 0 || steps > 8 * kMostIterations) return false;
  int64_t skipped = f->Height;
  for (const int32_t b : bands)
    skipped -= std::min<int64_t>(band_rows, f->Height - int64_t{b} * band_rows);
  const int64_t left_out = 8 * skipped * f->Width;
  add_to_processed_cell(f->ProcessingPtr, left_out);
  if (bands.empty()) {
    // Nothing carried: each later iteration counts its bands left out too.
    for (int32_t j = 1; j < steps / 8; ++j) store_processed(f, left_out);
    return true;
  }
  take_share();
  s.round->open(f, kernel, buffers, band_rows, bands, s.threads);
  const uint32_t g = s.generation.fetch_add(1, std::memory_order_seq_cst) + 1;
  announce(s.generation, s.worker_sleepers);
  s.take_part(0, g);  // returns once every band has done every step
  s.closed.store(g, std::memory_order_seq_cst);
  // Every started worker: one the team no longer uses may still be on its
  // way out of the round it saw open.
  for (int32_t t = 0; t <= static_cast<int32_t>(workers_.size()); ++t) {
    thread_slot& slot = s.slots[static_cast<size_t>(t)];
    if (t > 0) wait_until(slot.inside, [](bool in) { return !in; }, s.caller_sleepers);
    if (t >= s.threads || slot.generation != g) continue;  // no part in this round
    int32_t& counter = f->ChangeCounters[t];
    counter = static_cast<int32_t>(std::min<int64_t>(int64_t{counter} + slot.deleted, INT32_MAX));
  }
  return !s.round->failed();
}

}  // namespace FilterSpace
