// The progress bar drawn on standard error while ExecuteFilter runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "interrupt.h"

namespace thin {

// Reads only the host's total and processed cells, from a thread of its own.
// The processed cell restarts at 0 with each iteration and climbs to 8 x
// total within it (eight sub-passes), so the bar shows the current
// iteration's share and counts the iterations it has seen restart.
class progress_bar {
 public:
  // Draws nothing when `enabled` is false. `label` precedes the bar.
  progress_bar(host_cells& c, bool enabled, std::string label);
  ~progress_bar();  // stops the thread and clears the line
  progress_bar(const progress_bar&) = delete;
  progress_bar& operator=(const progress_bar&) = delete;

 private:
  void run();
  void draw();

  host_cells& cells_;
  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  uint32_t last_processed_ = 0;
  int iterations_seen_ = 0;
  bool drawn_ = false;
  std::thread thread_;  // last: starts after the fields above exist
};

}  // namespace thin
