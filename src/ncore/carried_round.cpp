#include "ncore/carried_round.h"

#include <algorithm>
#include <cassert>
#include <thread>

#include "engine/tile_map.h"
#include "util/spin.h"

namespace FilterSpace {

namespace {

// Processed pixels a thread gathers before it adds them to the host's cell:
// few writes to a line the host's abort cell may share, yet a bar that
// moves within the long iterations of a large image.
constexpr int64_t kProgressBatch = int64_t{1} << 24;
// Spins a thread that has nothing it can do waits before it takes a piece
// meant for a thread that has not come yet.
constexpr int32_t kTakeOthersAfter = 200;

// Each band of a piece goes on to its next step as soon as the bands next
// to it in the image have done the step before (a step reads one row above
// and below, and writes the buffer those bands read at the step before),
// so inside a piece some bands may be a few steps ahead of others, and a
// piece waits for a neighbour only at its edge bands, which it does first.
class carrier {
 public:
  carrier(carried_round& r, int32_t t) : r_(r), t_(t), task_(*r.f), held_(r.progress) {
    task_.ChangeCounters = &counter_;
    task_.TaskIndex = 0;
    task_.ProcessingPtr = nullptr;
  }

  int64_t run() {
    // Piece t is thread t's: the same thread on the same rows from one
    // round to the next finds them in its cache.
    if (t_ < r_.piece_count) take(t_);
    int32_t idle = 0;
    for (;;) {
      bool moved = false, unfinished = false;
      for (int32_t j = mine_; j >= 0; j = at(r_.owned, j).next) {
        owned_piece& o = at(r_.owned, j);
        while (o.left > 0 && advance(o)) moved = true;
        report(o);
        unfinished = unfinished || o.reported < iterations_;
      }
      if (moved) {
        idle = 0;
        continue;
      }
      const bool all_taken = r_.taken.load(std::memory_order_relaxed) == r_.piece_count;
      if (!unfinished && all_taken) break;
      // Another thread's piece once this one has waited a while for it:
      // its owner may be about to come, or descheduled.
      if (!all_taken && idle >= kTakeOthersAfter && take_unowned()) continue;
      if (++idle < kSpins)
        cpu_relax();
      else
        std::this_thread::yield();
    }
    for (int32_t j = mine_; j >= 0; j = at(r_.owned, j).next) assert(at(r_.owned, j).left == 0);
    return deleted_;
  }

 private:
  template <typename T>
  static T& at(const std::unique_ptr<T[]>& a, int32_t i) {
    return a[static_cast<size_t>(i)];
  }
  const carried_piece& piece(const owned_piece& o) const { return at(r_.pieces, o.piece); }
  // Steps done by the band at position `pos`, which is piece o's.
  int8_t& done(const owned_piece& o, int32_t pos) {
    return r_.band_steps[static_cast<size_t>(pos) + 64 * static_cast<size_t>(o.piece)];
  }
  bool adjacent(int32_t pos) const { return r_.list[pos] == r_.list[pos - 1] + 1; }

  bool take(int32_t i) {
    int32_t none = -1;
    carried_piece& p = at(r_.pieces, i);
    if (!p.owner.compare_exchange_strong(none, t_, std::memory_order_relaxed)) return false;
    r_.taken.fetch_add(1, std::memory_order_relaxed);
    at(r_.owned, i) = {mine_, i, r_.steps * (p.hi - p.lo)};
    mine_ = i;
    return true;
  }
  bool take_unowned() {
    for (int32_t i = 0; i < r_.piece_count; ++i)
      if (at(r_.pieces, i).owner.load(std::memory_order_relaxed) < 0 && take(i)) return true;
    return false;
  }

  // Whether the bands above and below position `pos` have done step k - 1.
  bool ready(const owned_piece& o, int32_t pos, int32_t k) {
    const carried_piece& p = piece(o);
    const bool above =
        pos == p.lo ? !p.joins_above ||
                          at(r_.bottoms, o.piece - 1).done.load(std::memory_order_acquire) >= k
                    : !adjacent(pos) || done(o, pos - 1) >= k;
    if (!above) return false;
    return pos == p.hi - 1 ? !p.joins_below ||
                                 at(r_.tops, o.piece + 1).done.load(std::memory_order_acquire) >= k
                           : !adjacent(pos + 1) || done(o, pos + 1) >= k;
  }

  // Every step piece o's bands can take now, edge bands first; whether
  // there was any.
  bool advance(owned_piece& o) {
    const carried_piece& p = piece(o);
    bool moved = edges(o);
    // The inside, in runs of neighbouring bands at one step: one kernel
    // call each.
    for (int32_t pos = p.lo + 1; pos < p.hi - 1;) {
      const int32_t k = done(o, pos);
      if (k >= r_.steps || !ready(o, pos, k)) {
        ++pos;
        continue;
      }
      int32_t end = pos + 1;
      while (end < p.hi - 1 && end - pos < call_bands_ && adjacent(end) && done(o, end) == k) ++end;
      // Only the run's last band can still wait, for the band after it.
      if (end - 1 > pos && !ready(o, end - 1, k)) --end;
      step_bands(o, k, pos, end);
      moved = true;
      pos = end;
      // The edges again: a neighbour may be waiting for them, and the
      // inside can wait.
      edges(o);
    }
    return moved;
  }
  bool edges(owned_piece& o) {
    const carried_piece& p = piece(o);
    bool moved = edge(o, p.lo);
    if (p.hi - 1 > p.lo && edge(o, p.hi - 1)) moved = true;
    return moved;
  }
  bool edge(owned_piece& o, int32_t pos) {
    const carried_piece& p = piece(o);
    const int32_t k = done(o, pos);
    if (k >= r_.steps || !ready(o, pos, k)) return false;
    step_bands(o, k, pos, pos + 1);
    if (pos == p.lo) at(r_.tops, o.piece).done.store(k + 1, std::memory_order_release);
    if (pos == p.hi - 1) at(r_.bottoms, o.piece).done.store(k + 1, std::memory_order_release);
    return true;
  }

  // Step k of piece o's bands at positions pos .. end - 1, counted as
  // done. The time a piece's steps take tells how the next round's pieces
  // are cut.
  void step_bands(owned_piece& o, int32_t k, int32_t pos, int32_t end) {
    for (int32_t q = pos; q < end; ++q) assert(done(o, q) == k && ready(o, q, k));
    const int64_t start = time_count();
    call_kernel(k, pos, end);
    o.spent += time_count() - start;
    for (int32_t q = pos; q < end; ++q) done(o, q) = static_cast<int8_t>(k + 1);
    o.done_in[k / 8] += end - pos;
    o.left -= end - pos;
  }

  // Step k of the bands at positions pos .. end - 1, neighbours in the
  // image: one kernel call, which skips what the map has nothing active in.
  void call_kernel(int32_t k, int32_t pos, int32_t end) {
    const filtersettings* f = r_.f;
    const int32_t step = first_ + k;
    const int32_t j = k / 8;
    if (tiles_ != nullptr && tiles_->enabled() && !abort_requested(*f)) {
      assert(r_.band_rows == TileMap::kTileRows);  // a band is a row of tiles
      if (step == 2)
        for (int32_t i = pos; i < end; ++i) tiles_->use_objects(r_.list[i]);
      while (pos < end && left_alone(j, pos, step)) ++pos;
      while (end > pos && left_alone(j, end - 1, step)) --end;
      if (pos == end) return;
    }
    const int32_t y = r_.list[pos] * r_.band_rows;
    const int32_t h = static_cast<int32_t>(
        std::min<int64_t>(f->Height, int64_t{r_.list[end - 1]} * r_.band_rows + r_.band_rows) - y);
    task_.SubPass = step % 8;
    task_.Step = step;
    task_.InData = r_.buffers[k].in;
    task_.InStride = r_.buffers[k].in_stride;
    task_.OutData = r_.buffers[k].out + static_cast<intptr_t>(y) * f->OutStride;
    task_.PendingPixels = 0;
    counter_ = 0;
    try {
      if (!r_.kernel(&task_, 0, y, f->Width, h, nullptr))
        r_.failed.store(true, std::memory_order_relaxed);
    } catch (...) {
      r_.failed.store(true, std::memory_order_relaxed);
    }
    deleted_ += counter_;
    held_.hold(j, task_.PendingPixels);
    held_.pass_on(j, kProgressBatch);
  }
  // Whether the band at position i has nothing active at the step: its
  // bytes in `out` are already right, and it needs no call.
  bool left_alone(int32_t j, int32_t i, int32_t step) {
    const int32_t band = r_.list[i];
    if (tiles_->row_active(band, step)) return false;
    tiles_->clear_next(band, step);
    held_.hold(j,
               int64_t{std::min(r_.band_rows, r_.f->Height - band * r_.band_rows)} * r_.f->Width);
    return true;
  }

  // Reports the iterations piece o is done with, as far as the cell counts.
  void report(owned_piece& o) {
    const carried_piece& p = piece(o);
    while (o.reported < iterations_ && o.done_in[o.reported] == 8 * (p.hi - p.lo) &&
           r_.progress.counts(o.reported)) {
      const int32_t j = o.reported++;
      held_.pass_on(j);
      r_.progress.report(j);
    }
  }

  carried_round& r_;
  const int32_t t_;
  filtersettings task_;  // the record as this thread's kernel calls see it
  int32_t counter_ = 0;
  int64_t deleted_ = 0;
  held_pixels held_;
  int32_t mine_ = -1;  // the pieces this thread took, linked through `next`
  TileMap* const tiles_ = r_.f->Tiles;
  const int32_t first_ = r_.f->Step;
  const int32_t iterations_ = r_.steps / 8;
  // The bands of a call: neighbours in the image, and few enough pixels
  // for the kernel's pending count.
  const int32_t call_bands_ = static_cast<int32_t>(
      std::max<int64_t>(1, (int64_t{1} << 30) / (int64_t{r_.band_rows} * r_.f->Width)));
};

}  // namespace

int64_t carried_round::carry(int32_t t) { return carrier(*this, t).run(); }

}  // namespace FilterSpace
