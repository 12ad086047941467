#include "tiled_run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "errors.h"
#include "interrupt.h"
#include "messages.h"
#include "progress.h"
#include "summary.h"

namespace thin {

tiling effective_tiling(tiling t) {
  t.iterations = std::max(t.iterations, 1);
  // A window of one call: its side at most 46340 pixels.
  constexpr int32_t widest_window = 46336;
  t.iterations = std::min(t.iterations, (widest_window - 8) / 24);
  const int32_t halo = 8 * t.iterations;
  t.tile = std::max(t.tile, halo + 8);
  t.tile = (t.tile + 7) / 8 * 8;
  t.tile = std::min(t.tile, (widest_window - 2 * halo) / 8 * 8);
  return t;
}

std::optional<tiling> tiling_from_test_hook() {
  const char* text = std::getenv("THIN_TEST_TILES");
  if (text == nullptr || *text == '\0') return std::nullopt;
  tiling t;
  char* end = nullptr;
  t.tile = static_cast<int32_t>(std::strtol(text, &end, 10));
  if (end != nullptr && *end == ':')
    t.iterations = static_cast<int32_t>(std::strtol(end + 1, &end, 10));
  return t;
}

namespace {

// "LABEL / 0:41, round 3, tiles 120/400", as the whole-image progress line
// but with the round and its tiles done for the iteration's share: true
// counts only, since how many rounds a run takes is not known in advance.
// The mark turns when work was reported since the last redraw (a tile done,
// or a running call's processed cell moved). Redrawn every 100 ms.
class round_progress {
 public:
  round_progress(bool enabled, const std::string& label)
      : label_(escaped(label)), line_(enabled, [this](std::chrono::seconds elapsed, int columns) {
          return text(elapsed, columns);
        }) {}

  void start_round(int round, int tiles) {
    done.store(0);
    tiles_.store(tiles);
    round_.store(round);
  }
  std::atomic<int> done{0};

  // A worker's cells, read at each redraw while registered.
  void watch(host_cells* c) {
    std::lock_guard lock(mutex_);
    watched_.push_back(c);
  }
  void forget(host_cells* c) {
    std::lock_guard lock(mutex_);
    watched_.erase(std::find(watched_.begin(), watched_.end(), c));
  }

 private:
  std::optional<std::string> text(std::chrono::seconds elapsed, int columns) {
    if (round_.load() == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    int64_t work = int64_t{round_.load()} << 32 | done.load();
    for (host_cells* c : watched_) work += std::atomic_ref<int32_t>(c->processed).load();
    return progress_line(label_, mark_.next(work), elapsed,
                         "round " + std::to_string(round_.load()) + ", tiles " +
                             std::to_string(done.load()) + "/" + std::to_string(tiles_.load()),
                         columns);
  }

  std::string label_;
  std::atomic<int> round_{0}, tiles_{0};
  std::mutex mutex_;  // watched_
  std::vector<host_cells*> watched_;
  turning_mark mark_;  // the redrawing thread's
  status_line line_;   // last: draws from the fields above
};

// One round over the tiles marked active. Every window reads the image as
// it was when the round began: a tile's new pixels go into the image only
// once the windows that read them (those of its own and of the neighbouring
// tile rows) have all been copied out. A window reads no further than the
// next tile row, since the halo is narrower than a tile.
class round_runner {
 public:
  round_runner(const plugin& p, packed_image image, const thinning_request& request, tiling t,
               int32_t iterations)
      : p_(p),
        image_(image),
        request_(request),
        tile_(t.tile),
        halo_(8 * t.iterations),
        iterations_(iterations),
        cols_(static_cast<int>((image.width + t.tile - 1) / t.tile)),
        rows_(static_cast<int>((image.height + t.tile - 1) / t.tile)) {}

  int cols() const { return cols_; }
  int rows() const { return rows_; }

  // Runs the tiles whose `active` flag is set on `threads` threads; sets
  // `changed` for each tile whose pixels changed.
  void run(const std::vector<char>& active, std::vector<char>& changed, int threads,
           round_progress& progress) {
    const size_t n = static_cast<size_t>(rows_) * static_cast<size_t>(cols_);
    tasks_.clear();
    for (size_t i = 0; i < n; ++i)
      if (active[i]) tasks_.push_back(i);
    need_.assign(static_cast<size_t>(rows_), 0);
    for (size_t i : tasks_) ++need_[i / static_cast<size_t>(cols_)];
    extracted_.assign(static_cast<size_t>(rows_), 0);
    finished_.assign(static_cast<size_t>(rows_), 0);
    committed_.assign(static_cast<size_t>(rows_), 0);
    pending_.assign(n, {});
    changed_ = &changed;
    next_ = 0;
    stop_ = false;
    error_ = nullptr;
    progress_ = &progress;

    threads = std::max(1, std::min<int>(threads, static_cast<int>(tasks_.size())));
    std::vector<std::thread> pool;
    for (int k = 1; k < threads; ++k) pool.emplace_back([this] { work(); });
    work();
    for (std::thread& t : pool) t.join();
    if (error_) std::rethrow_exception(error_);
    if (interrupt_requested())
      throw failure(exit_interrupted, request_.label, "cancelled, nothing written");
    for (int q = 0; q < rows_; ++q)
      if (!committed_[static_cast<size_t>(q)]) commit(q);
  }

  void count_pixels(const std::vector<char>& active, int64_t& tiles, int64_t& windows) const {
    for (size_t i = 0; i < active.size(); ++i) {
      if (!active[i]) continue;
      const box t = tile_box(i), w = window_box(i);
      tiles += (t.x1 - t.x0) * (t.y1 - t.y0);
      windows += (w.x1 - w.x0) * (w.y1 - w.y0);
    }
  }

  // The window of tile `i` copied out of the image: background beyond it.
  bitmap window_of(size_t i) const {
    const box w = window_box(i);
    bitmap b;
    b.width = static_cast<int32_t>(w.x1 - w.x0);
    b.height = static_cast<int32_t>(w.y1 - w.y0);
    b.stride = (b.width + 7) / 8;
    b.bits.reset(new uint8_t[static_cast<size_t>(b.stride) * static_cast<size_t>(b.height)]);
    copy_window(w, b.bits.get(), static_cast<size_t>(b.stride));
    return b;
  }

 private:
  struct box {
    int64_t x0, y0, x1, y1;
  };
  box tile_box(size_t i) const {
    const int64_t r = static_cast<int64_t>(i / static_cast<size_t>(cols_));
    const int64_t c = static_cast<int64_t>(i % static_cast<size_t>(cols_));
    return {c * tile_, r * tile_, std::min(image_.width, (c + 1) * tile_),
            std::min(image_.height, (r + 1) * tile_)};
  }
  // Clipped to the image: the plug-in counts what lies beyond as background too.
  box window_box(size_t i) const {
    const box t = tile_box(i);
    return {std::max<int64_t>(0, t.x0 - halo_), std::max<int64_t>(0, t.y0 - halo_),
            std::min(image_.width, t.x1 + halo_), std::min(image_.height, t.y1 + halo_)};
  }
  // Windows start on whole bytes (tiles and halos are multiples of 8) and
  // end on one or at the image's last byte, whose spare bits are background.
  void copy_window(const box& w, uint8_t* to, size_t stride) const {
    const size_t from = static_cast<size_t>(w.x0 / 8);
    for (int64_t y = w.y0; y < w.y1; ++y)
      std::memcpy(to + static_cast<size_t>(y - w.y0) * stride,
                  image_.bits + static_cast<size_t>(y) * image_.stride + from, stride);
  }

  void work() {
    host_cells own;
    struct watching {
      round_progress& p;
      host_cells* c;
      watching(round_progress& progress, host_cells* cells) : p(progress), c(cells) { p.watch(c); }
      ~watching() { p.forget(c); }
    } watched(*progress_, &own);
    std::vector<uint8_t> window;
    std::vector<int> commits;
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mutex_);
        if (stop_ || next_ >= tasks_.size()) return;
        i = tasks_[next_++];
      }
      if (interrupt_requested()) return stop();
      try {
        run_tile(i, own, window);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = std::current_exception();
        stop_ = true;
        return;
      }
      if (interrupt_requested()) {
        // The plug-in clears the shared abort cell as each call ends;
        // calls still running on other threads must see it raised.
        std::atomic_ref<int32_t>(cells().abort).store(1);
        return stop();
      }
      progress_->done.fetch_add(1);
    }
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }

  void run_tile(size_t i, host_cells& own, std::vector<uint8_t>& window) {
    const box w = window_box(i);
    const box t = tile_box(i);
    const int row = static_cast<int>(i / static_cast<size_t>(cols_));
    const size_t ws = static_cast<size_t>((w.x1 - w.x0 + 7) / 8);
    const size_t wh = static_cast<size_t>(w.y1 - w.y0);
    window.resize(ws * wh);
    copy_window(w, window.data(), ws);
    mark(row, extracted_);

    p_.thin_window(window.data(), static_cast<int32_t>(w.x1 - w.x0), static_cast<int32_t>(wh),
                   static_cast<int32_t>(ws), iterations_, request_, false, own);

    // The tile's part of the window against the image, which still holds
    // the tile as the round found it.
    const size_t tb = static_cast<size_t>((t.x1 - t.x0 + 7) / 8);
    const size_t at = static_cast<size_t>((t.x0 - w.x0) / 8);
    const size_t tile_rows = static_cast<size_t>(t.y1 - t.y0);
    const int spare = static_cast<int>(t.x1 % 8);
    const auto pad = static_cast<uint8_t>(t.x1 == image_.width && spare ? 0xFF >> spare : 0);
    bool differs = false;
    for (size_t y = 0; y < tile_rows; ++y) {
      uint8_t* mine = window.data() + (static_cast<size_t>(t.y0 - w.y0) + y) * ws + at;
      if (pad) mine[tb - 1] |= pad;
      const uint8_t* old = image_.bits + (static_cast<size_t>(t.y0) + y) * image_.stride +
                           static_cast<size_t>(t.x0 / 8);
      if (!differs && std::memcmp(mine, old, tb) != 0) differs = true;
    }
    if (differs) {
      std::vector<uint8_t> kept(tb * tile_rows);
      for (size_t y = 0; y < tile_rows; ++y)
        std::memcpy(kept.data() + y * tb,
                    window.data() + (static_cast<size_t>(t.y0 - w.y0) + y) * ws + at, tb);
      std::lock_guard lock(mutex_);
      pending_[i] = std::move(kept);
      (*changed_)[i] = 1;
    }
    mark(row, finished_);
  }

  // Counts a step of a tile in `row` and writes every tile row that has
  // become free to write.
  void mark(int row, std::vector<int>& counts) {
    std::vector<int> ready;
    {
      std::lock_guard lock(mutex_);
      ++counts[static_cast<size_t>(row)];
      for (int q = std::max(0, row - 1); q <= std::min(rows_ - 1, row + 1); ++q)
        if (can_commit(q)) {
          committed_[static_cast<size_t>(q)] = 1;
          ready.push_back(q);
        }
    }
    for (int q : ready) commit(q);
  }
  bool can_commit(int q) const {
    const auto u = static_cast<size_t>(q);
    if (committed_[u] || finished_[u] != need_[u]) return false;
    for (int r = std::max(0, q - 1); r <= std::min(rows_ - 1, q + 1); ++r)
      if (extracted_[static_cast<size_t>(r)] != need_[static_cast<size_t>(r)]) return false;
    return true;
  }
  // No window still to be copied reads tile row q: it alone writes there.
  void commit(int q) {
    for (int c = 0; c < cols_; ++c) {
      const size_t i = static_cast<size_t>(q) * static_cast<size_t>(cols_) + static_cast<size_t>(c);
      std::vector<uint8_t> kept;
      {
        std::lock_guard lock(mutex_);
        kept.swap(pending_[i]);
      }
      if (kept.empty()) continue;
      const box t = tile_box(i);
      const size_t tb = static_cast<size_t>((t.x1 - t.x0 + 7) / 8);
      for (int64_t y = t.y0; y < t.y1; ++y)
        std::memcpy(
            image_.bits + static_cast<size_t>(y) * image_.stride + static_cast<size_t>(t.x0 / 8),
            kept.data() + static_cast<size_t>(y - t.y0) * tb, tb);
    }
  }

  const plugin& p_;
  packed_image image_;
  const thinning_request& request_;
  int64_t tile_, halo_;
  int32_t iterations_;
  int cols_, rows_;

  std::mutex mutex_;
  std::vector<size_t> tasks_;
  size_t next_ = 0;
  std::vector<int> need_, extracted_, finished_;
  std::vector<char> committed_;
  std::vector<std::vector<uint8_t>> pending_;
  std::vector<char>* changed_ = nullptr;
  bool stop_ = false;
  std::exception_ptr error_;
  round_progress* progress_ = nullptr;
};

}  // namespace

std::string stats_line(const tiled_stats& s) {
  std::string line = "tiles of " + std::to_string(s.used.tile) + " px, halo " +
                     std::to_string(8 * s.used.iterations) + " px, at most " +
                     std::to_string(s.used.iterations) + " iterations a round";
  int64_t tile_pixels = 0, window_pixels = 0;
  char text[96];
  for (size_t k = 0; k < s.rounds.size(); ++k) {
    const tiled_stats::round& r = s.rounds[k];
    std::snprintf(text, sizeof text, "; round %zu: %d tiles, %.2f s", k + 1, r.tiles, r.seconds);
    line += text;
    tile_pixels += r.tile_pixels;
    window_pixels += r.window_pixels;
  }
  const double halo =
      window_pixels > 0 ? 100.0 * double(window_pixels - tile_pixels) / double(window_pixels) : 0.0;
  std::snprintf(text, sizeof text, "; halos %.0f%% of the pixels thinned", halo);
  return line + text;
}

tiled_stats thin_tiled(const plugin& p, packed_image image, thinning_request& request,
                       const tiling& wanted, bool show_progress) {
  const tiling t = effective_tiling(wanted);
  tiled_stats stats;
  stats.used = t;
  if (interrupt_requested())
    throw failure(exit_interrupted, request.label, "cancelled, nothing written");
  {
    round_runner first(p, image, request, t, t.iterations);
    if (request.dialog || request.save_settings) p.settle_for_windows(first.window_of(0), request);
  }
  const int32_t limit = request.iterations_limit;  // INT32_MAX: until nothing changes
  const int threads = cores_used(request.multi_core);
  round_progress progress(show_progress, request.bar_label);
  int64_t done = 0;
  std::vector<char> active, changed;
  for (int round = 1;; ++round) {
    int32_t k = t.iterations;
    if (limit != INT32_MAX) {
      if (done >= limit) break;
      k = static_cast<int32_t>(std::min<int64_t>(k, limit - done));
    }
    round_runner runner(p, image, request, t, k);
    const size_t n = static_cast<size_t>(runner.rows()) * static_cast<size_t>(runner.cols());
    if (round == 1) active.assign(n, 1);
    changed.assign(n, 0);
    tiled_stats::round& record = stats.rounds.emplace_back();
    record.tiles = static_cast<int>(std::count(active.begin(), active.end(), 1));
    runner.count_pixels(active, record.tile_pixels, record.window_pixels);
    const auto began = std::chrono::steady_clock::now();
    progress.start_round(round, record.tiles);
    runner.run(active, changed, threads, progress);
    record.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    done += k;
    if (std::find(changed.begin(), changed.end(), 1) == changed.end()) break;
    // Next round: every tile that changed, and its eight neighbours.
    std::fill(active.begin(), active.end(), 0);
    const int rows = runner.rows(), cols = runner.cols();
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        if (!changed[static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)])
          continue;
        for (int y = std::max(0, r - 1); y <= std::min(rows - 1, r + 1); ++y)
          for (int x = std::max(0, c - 1); x <= std::min(cols - 1, c + 1); ++x)
            active[static_cast<size_t>(y) * static_cast<size_t>(cols) + static_cast<size_t>(x)] = 1;
      }
  }
  return stats;
}

}  // namespace thin
