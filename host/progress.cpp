/*
 * Redraws one line on standard error from a background thread until its owner is destroyed. A
 * progress_bar gives status_line a callback; about every 100 ms the thread calls it with the
 * elapsed time and the terminal's width, and progress_display turns two counters into a mark and a
 * share. Fitting to the width comes last, in the progress_line overload that takes a string. The
 * stop flag passes between the two threads under the mutex.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "messages.h"

namespace thin {

namespace {

// The last `n` characters of `s` (UTF-8), with "..." in front when cut.
std::string keep_end(const std::string& s, size_t n) {
  const size_t have = columns_of(s);
  if (have <= n) return s;
  // Below 4 columns the dots would leave no room for text, so they are dropped. With 12 characters
  // and n = 8, 3 dots leave 5, so 7 are skipped.
  const size_t dots = n >= 4 ? 3 : 0;
  size_t skip = have - (n - dots);  // characters to drop from the start
  size_t at = 0;
  // Each turn passes a lead byte and its continuation bytes (10xxxxxx), so the cut does not split
  // a character.
  while (at < s.size() && skip > 0) {
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
    --skip;
  }
  return std::string(dots, '.') + s.substr(at);
}

std::string clock_text(std::chrono::seconds elapsed) {
  const long long t = elapsed.count();
  char text[32];
  if (t >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", t / 60, t % 60);
  return text;
}

}  // namespace

std::optional<double> iteration_share(int32_t processed, int32_t total) {
  if (total <= 0) return std::nullopt;
  // 64 bits: 8 x total passes INT32_MAX for images of 268 million pixels.
  const int64_t whole = 8 * static_cast<int64_t>(total);
  const int64_t done = std::clamp<int64_t>(processed, 0, whole);
  return static_cast<double>(done) / static_cast<double>(whole);
}

std::string progress_line(const std::string& label, char mark, std::chrono::seconds elapsed,
                          std::optional<double> share, int columns) {
  std::string detail;
  if (share) {
    char percent[8];
    // Cut, not rounded: 0.999 shows 99%.
    std::snprintf(percent, sizeof percent, "%d%%", static_cast<int>(*share * 100));
    detail = std::string("this iteration ") + percent;
  }
  return progress_line(label, mark, elapsed, detail, columns);
}

std::string progress_line(const std::string& label, char mark, std::chrono::seconds elapsed,
                          const std::string& detail, int columns) {
  constexpr size_t shortest_label = 8;
  const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
  const std::string alive = std::string(1, mark) + " " + clock_text(elapsed);
  const std::string state = detail.empty() ? alive : alive + ", " + detail;
  const size_t label_width = columns_of(label);
  // With 80 columns room is 79, and a state of 26 characters leaves 79 - 1 - 26 = 52 for the
  // label. A label is shortened only while at least 8 columns remain for it.
  if (label_width + 1 + state.size() <= room) return label + " " + state;
  if (shortest_label + 1 + state.size() <= room)
    return keep_end(label, room - 1 - state.size()) + " " + state;
  if (state.size() <= room) return state;
  return alive.substr(0, room);
}

char turning_mark::next(int64_t work) {
  static constexpr char marks[] = {'|', '/', '-', '\\'};
  if (last_ && *last_ != work) ++turns_;
  last_ = work;
  return marks[turns_ % 4];
}

std::string progress_display::next(int32_t processed, int32_t total, std::chrono::seconds elapsed,
                                   int columns) {
  return progress_line(label_, mark_.next(processed), elapsed, iteration_share(processed, total),
                       columns);
}

int terminal_columns(int fd) {
  winsize size = {};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

status_line::status_line(bool enabled, text_fn text)
    : text_(std::move(text)), start_(std::chrono::steady_clock::now()) {
  if (enabled) thread_ = std::thread([this] { run(); });
}

status_line::~status_line() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, or the thread could test the flag, miss the notify and sleep out its
    // 100 ms.
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  if (drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
}

void status_line::run() {
  std::unique_lock lock(mutex_);
  // The first redraw comes after 100 ms, so a shorter run draws nothing. The mutex stays held
  // while text_ runs, so the destructor waits for a redraw in progress.
  while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
    const std::optional<std::string> line = text_(elapsed, terminal_columns(STDERR_FILENO));
    if (!line) continue;
    std::fprintf(stderr, "\r\033[K%s", line->c_str());
    std::fflush(stderr);
    drawn_ = true;
  }
}

progress_bar::progress_bar(host_cells& c, bool enabled, const std::string& label)
    : cells_(c),
      display_(escaped(label)),
      line_(enabled, [this](std::chrono::seconds elapsed, int columns) {
        // The cells are plain integers that may change during the run, hence the atomic reads.
        return display_.next(std::atomic_ref<int32_t>(cells_.processed).load(),
                             std::atomic_ref<int32_t>(cells_.total).load(), elapsed, columns);
      }) {}

}  // namespace thin
