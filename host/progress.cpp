#include "progress.h"

#include <atomic>
#include <chrono>
#include <cstdio>

namespace thin {

progress_bar::progress_bar(host_cells& c, bool enabled, std::string label)
    : cells_(c), label_(std::move(label)) {
  if (enabled) thread_ = std::thread([this] { run(); });
}

progress_bar::~progress_bar() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  if (drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
}

void progress_bar::run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) draw();
}

void progress_bar::draw() {
  const int32_t total = std::atomic_ref<int32_t>(cells_.total).load();
  // Unsigned: eight sub-passes of a very large image pass 2^31.
  const auto processed = static_cast<uint32_t>(std::atomic_ref<int32_t>(cells_.processed).load());
  if (total <= 0) return;  // the run has not started yet
  // A drop means the driver reset the cell for a new iteration; the final
  // "processed = total" the driver writes at the very end is not one.
  if (iterations_seen_ == 0 ||
      (processed < last_processed_ && processed != static_cast<uint32_t>(total)))
    ++iterations_seen_;
  last_processed_ = processed;

  double share = static_cast<double>(processed) / (8.0 * static_cast<double>(total));
  if (share > 1) share = 1;
  constexpr int width = 30;
  const int filled = static_cast<int>(share * width);
  char bar[width + 1];
  for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '-';
  bar[width] = '\0';
  std::fprintf(stderr, "\r\033[K%s iteration %d [%s] %3d%%", label_.c_str(), iterations_seen_, bar,
               static_cast<int>(share * 100));
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace thin
