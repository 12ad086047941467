// The progress line drawn on standard error while ExecuteFilter runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// What the display shows at each redraw, from the cells as read then. The
// mark turns when the processed cell has moved since the last redraw (work
// was reported), and stands still when it has not.
class progress_display {
 public:
  explicit progress_display(std::string label) : label_(std::move(label)) {}
  std::string next(int32_t processed, int32_t total, std::chrono::seconds elapsed, int columns);

 private:
  std::string label_;
  unsigned turns_ = 0;
  std::optional<int32_t> last_;  // the processed cell at the last redraw
};

// The width of the terminal on `fd`, asked at each redraw so a resize is
// followed; 80 when it cannot be told.
int terminal_columns(int fd);

// Reads only the host's total and processed cells, from a thread of its own,
// and redraws the progress display every 100 ms.
class progress_bar {
 public:
  // Draws nothing when `enabled` is false. `label` comes first on the line.
  progress_bar(host_cells& c, bool enabled, const std::string& label);
  ~progress_bar();  // stops the thread and clears the line
  progress_bar(const progress_bar&) = delete;
  progress_bar& operator=(const progress_bar&) = delete;

 private:
  void run();
  void draw();

  host_cells& cells_;
  progress_display display_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool drawn_ = false;
  std::thread thread_;  // last: starts after the fields above exist
};

}  // namespace thin
