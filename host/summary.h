// The line thin prints for each file it thinned, on a terminal or with -v.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace thin {

struct page_report {
  int32_t width = 0, height = 0;
  std::optional<int> otsu_threshold;  // when Otsu's method chose one
};

struct file_report {
  std::string name;
  std::vector<page_report> pages;
  int32_t iterations_limit = INT32_MAX;  // as "FilteringIterationsLimit" holds it
  int cores = 1;
  double seconds = 0;  // without the time the dialog was open
  int64_t before = 0, after = 0;  // object pixels
  // The grey level below which pixels became black (-t, or 128), when a page
  // was grey or colour and Otsu's method did not choose one.
  std::optional<int> threshold;
};

// "NAME: 3,000 x 3,000, no iteration limit, threshold 128, 4 cores, 1.25 s,
// object pixels 9,000,000 -> 6,000" (escaped, without the "thin: " in front).
std::string summary_line(const file_report& r);

// What a "FilteringIterationsLimit" value means to the plug-in.
std::string limit_text(int32_t limit);

// The cores a run uses: those this process may run on, or 1.
int cores_used(bool multi_core);

}  // namespace thin
