// The progress bar drawn on standard error while ExecuteFilter runs.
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

// One line of the bar: LABEL [#####-----]  42% 0:07, at most `columns` - 1
// characters wide (a full line would wrap on some terminals). When it does
// not fit, the bar shrinks, then the label loses its start ("...name.png"),
// then the bar goes. `label` must already be escaped.
std::string bar_line(const std::string& label, double share, std::chrono::seconds elapsed,
                     int columns);

// The width of the terminal on `fd`, asked at each redraw so a resize is
// followed; 80 when it cannot be told.
int terminal_columns(int fd);

// Reads only the host's total and processed cells, from a thread of its own,
// and redraws every 100 ms.
class progress_bar {
 public:
  // Draws nothing when `enabled` is false. `label` precedes the bar.
  progress_bar(host_cells& c, bool enabled, const std::string& label);
  ~progress_bar();  // stops the thread and clears the line
  progress_bar(const progress_bar&) = delete;
  progress_bar& operator=(const progress_bar&) = delete;

 private:
  void run();
  void draw();

  host_cells& cells_;
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool drawn_ = false;
  std::thread thread_;  // last: starts after the fields above exist
};

}  // namespace thin
