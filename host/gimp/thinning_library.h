// The thinning plug-in as the GIMP plug-in sees it: a library loaded with
// dlopen and reached only through filter_plugin_lookup and marshalled trees.
// Nothing here knows GIMP, so the run and its cells can be tested alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace gimp_thinning {

// What went wrong, in words GIMP shows to the user.
class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One bit per pixel, leftmost pixel in the most significant bit, bit 0 an
// object (black) pixel; padding bits past the width are background.
struct bitmap {
  int32_t width = 0, height = 0, stride = 0;
  std::unique_ptr<uint8_t[]> bits;
};

// Throws error when the image has no pixels or more than the plug-in's
// 32-bit fields can count.
bitmap make_bitmap(int64_t width, int64_t height);

// The GIMP procedure's "iterations" argument and the tree's limit:
// -1 thins until an iteration deletes nothing (2147483647), 0 is the
// skeleton setting, N >= 1 at most N. Values below -1 have no meaning.
int32_t limit_from_iterations(int32_t iterations);
int32_t iterations_from_limit(int32_t limit);

// The run's view of the host cells while ExecuteFilter works, called about
// every 50 ms on the calling thread: `iteration` counts from 1, `fraction`
// is that iteration's share done. Answering true raises the abort cell.
using progress_fn = std::function<bool(int iteration, double fraction)>;

enum class run_result { thinned, aborted };

// A rectangle of pixels; x and y may be any offset, width and height >= 0.
struct rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const rect&, const rect&) = default;
};

// What a preview thins to show the `shown` part of `area` (the part a run
// thins, `shown` inside it) as a run with `limit` would leave it. Thinning
// reads only 3 × 3 neighbours in each of an iteration's 8 sub-passes, so a
// pixel's result after N iterations depends on nothing farther than 8 N:
// `input` is `shown` with that margin, cut at `area`, and `exact` says
// whether the margin was wide enough on every side that `area` did not cut
// first. An area of at most `whole_pixels` is thinned whole, hence exactly;
// otherwise no margin is wider than `max_margin`, so "until nothing
// changes" on a large area is not exact near the input's cut edges.
struct preview_plan {
  rect input;
  bool exact = false;
};
preview_plan plan_preview(const rect& area, const rect& shown, int32_t limit, int64_t whole_pixels,
                          int32_t max_margin);

class library {
 public:
  // Throws error when the file does not load or lacks an operation a run needs.
  explicit library(const std::string& path);
  ~library();
  library(const library&) = delete;
  library& operator=(const library&) = delete;

  // The filter's name and group as UTF-8; empty when the plug-in has none.
  std::string name() const;
  std::string group() const;

  // Thins `image` in place with the tree's limit `limit`, silently: the
  // settings are completed without the plug-in's own dialog, since the host
  // asks in its own. ExecuteFilter runs on a second thread while this one
  // feeds `progress`; once `progress` answers true the abort cell is raised
  // and the answer is `aborted`, the image then undefined. Throws error when
  // the plug-in refuses the image or fails.
  run_result thin(bitmap& image, int32_t limit, const progress_fn& progress) const;

 private:
  void* member(const char* type, const char* name) const;

  std::string path_;
  void* handle_ = nullptr;
  void* (*lookup_)(const char*, const char*) = nullptr;
};

// Whether a pipe has something to read or was closed at its other end,
// without waiting.
bool pipe_speaks(int fd);

// The plug-in library beside this program's own file.
std::string library_beside_executable(const char* file);

}  // namespace gimp_thinning
