/*
 * Formats the report of a finished file as one line and supplies two of its parts, the wording of
 * the limit and the core count. summary_line only reads the report, shortening page sizes and
 * thresholds to a single value when all pages agree.
 */
#include "summary.h"

#include <sched.h>

#include <climits>
#include <cstdio>

#include "messages.h"

namespace thin {

std::string limit_text(int32_t limit) {
  // The special values come before the general wording: -5 gives "limit -5 (no iteration)", 1
  // gives "limit 1 iteration".
  if (limit == INT32_MAX) return "no iteration limit";
  if (limit == 0) return "skeleton limit (40 iterations)";
  if (limit < 0) return "limit " + std::to_string(limit) + " (no iteration)";
  return "limit " + grouped(limit) + (limit == 1 ? " iteration" : " iterations");
}

int cores_used(bool multi_core) {
  if (!multi_core) return 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs in the affinity mask, not those installed, so a process pinned to 2 of 8 gets
  // 2. A failed call falls back to 1.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

std::string summary_line(const file_report& r) {
  const auto size = [](const page_report& p) {
    return grouped(p.width) + " x " + grouped(p.height);
  };
  std::string line = r.name + ": ";
  if (r.pages.size() == 1) {
    line += size(r.pages[0]);
  } else {
    bool alike = true;
    for (const page_report& p : r.pages)
      alike = alike && p.width == r.pages[0].width && p.height == r.pages[0].height;
    line += grouped(static_cast<int64_t>(r.pages.size())) + " pages";
    // alike stays true for an empty list, so the second test keeps pages[0] from being read.
    if (alike && !r.pages.empty()) {
      line += " of " + size(r.pages[0]);
    } else {
      for (size_t i = 0; i < r.pages.size(); ++i) line += (i == 0 ? ": " : ", ") + size(r.pages[i]);
    }
  }
  line += ", " + limit_text(r.iterations_limit);

  // One threshold when every page has the same; otherwise each page's, "-"
  // for a page that needed none (already 1 bit).
  bool any = false, alike = true;
  for (const page_report& p : r.pages) {
    any = any || p.otsu_threshold;
    // An empty threshold differs from any number, so any && alike means that every page has one
    // and pages[0] can be dereferenced. Pages with 120, none and 131 give "120, -, 131".
    alike = alike && p.otsu_threshold == r.pages[0].otsu_threshold;
  }
  if (any && alike) {
    line += ", Otsu threshold " + std::to_string(*r.pages[0].otsu_threshold);
  } else if (any) {
    line += ", Otsu thresholds";
    for (size_t i = 0; i < r.pages.size(); ++i) {
      const auto& t = r.pages[i].otsu_threshold;
      line += (i == 0 ? " " : ", ") + (t ? std::to_string(*t) : std::string("-"));
    }
  }
  if (r.threshold) line += ", threshold " + std::to_string(*r.threshold);
  line += ", " + std::to_string(r.cores) + (r.cores == 1 ? " core" : " cores");
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f s", r.seconds);
  line += std::string(", ") + seconds;
  line += ", object pixels " + grouped(r.before) + " -> " + grouped(r.after);
  return escaped(line);
}

}  // namespace thin
