#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>

#include "ncore/strips.h"

namespace FilterSpace {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// About a millisecond of spinning: far more than the driver needs between
// two sub-passes, far less than anything a user would notice on a core.
constexpr int kSpins = 20000;

// Processed pixels a thread gathers before it adds them to the host's cell:
// few additions on one shared cell per sub-pass, yet a bar that moves.
constexpr int64_t kProgressBatch = int64_t{1} << 20;

// Waits until `done(value)`; spins first, then sleeps. Returns the value.
template <typename T, typename Done>
T wait_until(const std::atomic<T>& value, Done done, std::atomic<int32_t>& sleepers) {
  for (int i = 0; i < kSpins; ++i) {
    const T now = value.load(std::memory_order_acquire);
    if (done(now)) return now;
    cpu_relax();
  }
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  T now;
  while (!done(now = value.load(std::memory_order_seq_cst))) value.wait(now);
  sleepers.fetch_sub(1, std::memory_order_relaxed);
  return now;
}

// Wakes the sleepers of `value` after a change. A sleeper counts itself
// before it looks at the value, and the change was made before this looks
// at the count, so either it sees the change or it is woken.
template <typename T>
void announce(std::atomic<T>& value, const std::atomic<int32_t>& sleepers) {
  if (sleepers.load(std::memory_order_seq_cst) > 0) value.notify_all();
}

}  // namespace

struct strip_team::shared {
  // The current sub-pass, written by the caller before it bumps `generation`.
  filtersettings* f = nullptr;
  KernelFunction kernel = nullptr;
  int32_t band_rows = 1;
  int32_t bands = 0;
  int32_t chunk = 1;  // bands taken at once
  int32_t threads = 1;

  std::atomic<uint32_t> generation{0};
  std::atomic<bool> stopping{false};
  std::atomic<int32_t> next_band{0};
  std::atomic<int32_t> unfinished{0};  // worker threads still in this sub-pass
  std::atomic<bool> failed{false};
  std::atomic<int32_t> worker_sleepers{0};
  std::atomic<int32_t> caller_sleepers{0};

  // Thread t's share of the current sub-pass.
  void work(int32_t t) {
    filtersettings task = *f;
    task.TaskIndex = t;
    task.ProcessingPtr = nullptr;  // the kernel keeps its count; we batch it
    int32_t* const processed = f->ProcessingPtr;
    int64_t pending = 0;
    const auto flush = [&] {
      if (processed != nullptr && pending > 0)
        std::atomic_ref<int32_t>(*processed)
            .fetch_add(static_cast<int32_t>(pending), std::memory_order_relaxed);
      pending = 0;
    };
    for (;;) {
      const int32_t first = next_band.fetch_add(chunk, std::memory_order_relaxed);
      if (first >= bands) break;
      for (int32_t b = first; b < std::min(bands, first + chunk); ++b) {
        const int32_t y = b * band_rows;
        const int32_t h = std::min(band_rows, f->Height - y);
        task.OutData = f->OutData + static_cast<intptr_t>(y) * f->OutStride;
        task.PendingPixels = 0;
        try {
          if (!kernel(&task, 0, y, f->Width, h, nullptr))
            failed.store(true, std::memory_order_relaxed);
        } catch (...) {
          failed.store(true, std::memory_order_relaxed);
        }
        pending += task.PendingPixels;
      }
      if (pending >= kProgressBatch) flush();
    }
    flush();
  }

  void serve(int32_t t) {
    uint32_t seen = 0;
    for (;;) {
      seen = wait_until(generation, [seen](uint32_t g) { return g != seen; }, worker_sleepers);
      if (stopping.load(std::memory_order_acquire)) return;
      work(t);
      if (unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1)
        announce(unfinished, caller_sleepers);
    }
  }
};

strip_team::strip_team(int32_t threads) : s_(std::make_unique<shared>()) {
  for (int32_t t = 1; t < threads; ++t) {
    try {
      shared* s = s_.get();
      workers_.push_back(start_worker_thread([s, t] { s->serve(t); }));
    } catch (const std::system_error&) {
      break;  // fewer threads, same result
    }
  }
  s_->threads = 1 + static_cast<int32_t>(workers_.size());
}

strip_team::~strip_team() {
  s_->stopping.store(true, std::memory_order_release);
  s_->generation.fetch_add(1, std::memory_order_seq_cst);
  announce(s_->generation, s_->worker_sleepers);
  workers_.clear();  // joins
}

int32_t strip_team::size() const { return s_->threads; }

bool strip_team::run(filtersettings* f, KernelFunction kernel, int32_t band_rows) {
  shared& s = *s_;
  s.f = f;
  s.kernel = kernel;
  s.band_rows = std::max(1, band_rows);
  s.bands = (f->Height + s.band_rows - 1) / s.band_rows;
  // Several bands per claim where there are many, so threads that find
  // nothing to do in theirs do not queue on the counter.
  s.chunk = std::max(1, s.bands / (8 * s.threads));
  s.next_band.store(0, std::memory_order_relaxed);
  s.failed.store(false, std::memory_order_relaxed);
  const int32_t workers = s.threads - 1;
  s.unfinished.store(workers, std::memory_order_relaxed);
  if (workers > 0) {
    s.generation.fetch_add(1, std::memory_order_seq_cst);  // publishes the above
    announce(s.generation, s.worker_sleepers);
  }
  s.work(0);
  if (workers > 0) wait_until(s.unfinished, [](int32_t n) { return n == 0; }, s.caller_sleepers);
  return !s.failed.load(std::memory_order_relaxed);
}

}  // namespace FilterSpace
