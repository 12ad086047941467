// The progress line drawn on standard error while ExecuteFilter runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "interrupt.h"

namespace thin {

// The current iteration's share of its work, from 0 to 1. The processed
// cell restarts with each iteration and climbs to 8 x total within it (eight
// sub-passes), stopping at INT32_MAX on images so large that 8 x total does
// not fit; it tells nothing of how many iterations have run. None while
// total is not set.
std::optional<double> iteration_share(int32_t processed, int32_t total);

// One line of the progress display: LABEL / 0:07, this iteration 42%.
// `mark` (one of | / - \) shows the plug-in at work; the time is the time
// spent; the share is the current iteration's, and is left out when none is
// known. How many iterations have run, or are left, the plug-in does not
// tell, so nothing here looks like a share of the whole run. At most
// `columns` - 1 characters wide (a full line would wrap on some terminals):
// the label loses its start ("...name.png"), then goes, then the share goes.
// `label` must already be escaped.
std::string progress_line(const std::string& label, char mark, std::chrono::seconds elapsed,
                          std::optional<double> share, int columns);
// The same with `detail` (none when empty) where the share stands, fitted
// the same way: "round 3, tiles 120/400" for an image thinned in tiles.
std::string progress_line(const std::string& label, char mark, std::chrono::seconds elapsed,
                          const std::string& detail, int columns);

// The mark of a line redrawn again and again: it turns (| / - \) when the
// work counted has moved since the last redraw, and stands still when not.
class turning_mark {
 public:
  char next(int64_t work);

 private:
  unsigned turns_ = 0;
  std::optional<int64_t> last_;  // the work at the last redraw
};

// What the display shows at each redraw, from the cells as read then. The
// mark turns when the processed cell has moved since the last redraw (work
// was reported), and stands still when it has not.
class progress_display {
 public:
  explicit progress_display(std::string label) : label_(std::move(label)) {}
  std::string next(int32_t processed, int32_t total, std::chrono::seconds elapsed, int columns);

 private:
  std::string label_;
  turning_mark mark_;
};

// The width of the terminal on `fd`, asked at each redraw so a resize is
// followed; 80 when it cannot be told.
int terminal_columns(int fd);

// A line on standard error, redrawn every 100 ms from a thread of its own
// while it lives: `text(elapsed, columns)` gives it at each redraw, or none
// to leave the line as it is. Draws nothing when `enabled` is false;
// cleared at the end when it was drawn.
class status_line {
 public:
  using text_fn =
      std::function<std::optional<std::string>(std::chrono::seconds elapsed, int columns)>;
  status_line(bool enabled, text_fn text);
  ~status_line();  // stops the thread and clears the line
  status_line(const status_line&) = delete;
  status_line& operator=(const status_line&) = delete;

 private:
  void run();

  text_fn text_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool drawn_ = false;
  std::thread thread_;  // last: starts after the fields above exist
};

// Reads only the host's total and processed cells, and redraws the
// progress display every 100 ms.
class progress_bar {
 public:
  // Draws nothing when `enabled` is false. `label` comes first on the line.
  progress_bar(host_cells& c, bool enabled, const std::string& label);

 private:
  host_cells& cells_;
  progress_display display_;
  status_line line_;  // last: draws from the fields above
};

}  // namespace thin
