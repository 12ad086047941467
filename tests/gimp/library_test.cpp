// The GIMP plug-in's side of the boundary, without GIMP: loading, failures
// in words, the abort cell, and what the preview thins.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "thinning_library.h"

namespace {

using gimp_thinning::bitmap;
using gimp_thinning::error;
using gimp_thinning::library;
using gimp_thinning::run_result;

// The memset clears whole rows, stride times side, because a clear bit is an object pixel. Both
// sides used here, 8 and 3000, divide by 8, so no row's last byte has padding bits that would turn
// into object.
bitmap black_square(int32_t side) {
  bitmap b = gimp_thinning::make_bitmap(side, side);
  std::memset(b.bits.get(), 0, static_cast<size_t>(b.stride) * side);
  return b;
}

// The mode travels in the process environment, so it holds for the whole test program. The
// destructor takes it back even when a failed ASSERT or an exception leaves the scope, and the
// next test starts without a mode.
struct fake_mode {
  explicit fake_mode(const char* mode) { setenv("FAKE_PLUGIN_MODE", mode, 1); }
  ~fake_mode() { unsetenv("FAKE_PLUGIN_MODE"); }
};

std::string failure_of(const char* mode) {
  const fake_mode m(mode);
  try {
    const library lib(FAKE_PLUGIN_PATH);
    bitmap b = black_square(8);
    lib.thin(b, 3, nullptr);
  } catch (const error& e) {
    return e.what();
  }
  return "";
}

TEST(GimpLibrary, FailuresSayWhatFailed) {
  const struct {
    const char* mode;
    const char* says;
  } cases[] = {
      {"missing", "lacks the operation FilterSpace.ImageFilter.ExecuteFilter"},
      {"settings0", "CreateFilterSettings gave 0"},
      {"execfalse", "ExecuteFilter gave false"},
  };
  // The message calls failure_of a second time, but gtest evaluates it only when the check has
  // failed.
  for (const auto& c : cases)
    EXPECT_NE(failure_of(c.mode).find(c.says), std::string::npos)
        << c.mode << ": " << failure_of(c.mode);
}

TEST(GimpLibrary, AMissingFileIsNamed) {
  try {
    const library lib("/nonexistent/libthinning.so");
    FAIL() << "loaded";
  } catch (const error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/libthinning.so"), std::string::npos)
        << e.what();
  }
}

// GIMP asks in a dialog of its own: a run must not open the plug-in's,
// which the stand-in answers as cancelled.
TEST(GimpLibrary, TheRunIsSilent) {
  const fake_mode m("cancel");
  const library lib(FAKE_PLUGIN_PATH);
  bitmap b = black_square(8);
  EXPECT_EQ(lib.thin(b, 3, nullptr), run_result::thinned);
}

TEST(GimpLibrary, TheIdentityComesFromThePlugIn) {
  const library lib(THINNING_PLUGIN_PATH);
  EXPECT_EQ(lib.name(), "Morfológiai vékonyítás");
  EXPECT_EQ(lib.group(), "Morfológiai (bináris) szűrők");
}

TEST(GimpLibrary, ThinsInPlaceWithTheLimitGiven) {
  const library lib(THINNING_PLUGIN_PATH);
  // A 9-pixel-wide bar: one iteration leaves it thick, no limit to a line.
  const auto object_pixels = [](const bitmap& b) {
    int n = 0;
    for (int32_t y = 0; y < b.height; ++y)
      for (int32_t x = 0; x < b.width; ++x)
        n += (b.bits[static_cast<size_t>(y) * b.stride + x / 8] & (0x80 >> (x % 8))) == 0;
    return n;
  };
  const auto bar = [] {
    bitmap b = gimp_thinning::make_bitmap(40, 13);
    for (int32_t y = 2; y < 11; ++y)
      for (int32_t x = 3; x < 37; ++x)
        b.bits[static_cast<size_t>(y) * b.stride + x / 8] &=
            static_cast<uint8_t>(~(0x80 >> (x % 8)));
    return b;
  };
  bitmap once = bar(), full = bar();
  EXPECT_EQ(lib.thin(once, 1, nullptr), run_result::thinned);
  EXPECT_EQ(lib.thin(full, INT32_MAX, nullptr), run_result::thinned);
  EXPECT_LT(object_pixels(once), 9 * 34);
  EXPECT_GT(object_pixels(once), object_pixels(full));
  EXPECT_GT(object_pixels(full), 0);
  // Thinned to the end: a further run deletes nothing.
  bitmap again = gimp_thinning::make_bitmap(40, 13);
  const size_t size = static_cast<size_t>(full.stride) * full.height;
  std::memcpy(again.bits.get(), full.bits.get(), size);
  lib.thin(again, INT32_MAX, nullptr);
  EXPECT_EQ(std::memcmp(again.bits.get(), full.bits.get(), size), 0);
}

TEST(GimpLibrary, AnswerTrueFromProgressRaisesTheAbortCell) {
  const library lib(THINNING_PLUGIN_PATH);
  // Thick enough that a run to the end takes many iterations.
  bitmap b = black_square(3000);
  int calls = 0;
  bool sane = true;
  const auto r = lib.thin(b, INT32_MAX, [&](int iteration, double fraction) {
    ++calls;
    sane = sane && iteration >= 1 && fraction >= 0 && fraction <= 1;
    return true;
  });
  EXPECT_EQ(r, run_result::aborted);
  EXPECT_EQ(calls, 1);  // asked once, then left to finish
  EXPECT_TRUE(sane);
}

// GIMP ends a plug-in by writing to its pipe, or by going away.
TEST(GimpLibrary, APipeSpeaksWhenWrittenToOrClosed) {
  for (const bool close_it : {false, true}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_FALSE(gimp_thinning::pipe_speaks(fds[0]));
    // Exactly one branch closes the write end here; the other leaves it for the end of the loop,
    // so no descriptor is closed twice.
    if (close_it)
      close(fds[1]);
    else
      ASSERT_EQ(write(fds[1], "q", 1), 1);
    EXPECT_TRUE(gimp_thinning::pipe_speaks(fds[0])) << (close_it ? "closed" : "written");
    close(fds[0]);
    if (!close_it) close(fds[1]);
  }
}

TEST(GimpLibrary, ImagesTheFieldsCannotHoldAreRefused) {
  const struct {
    int64_t w, h;
    const char* says;
  } cases[] = {
      {0, 5, "no pixels"}, {5, -1, "no pixels"}, {65536, 32768, "too large"},  // 2^31 pixels
  };
  for (const auto& c : cases) {
    try {
      gimp_thinning::make_bitmap(c.w, c.h);
      ADD_FAILURE() << c.w << " x " << c.h << " accepted";
    } catch (const error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // Padding past the width is background.
  const bitmap one = gimp_thinning::make_bitmap(3, 1);
  EXPECT_EQ(one.stride, 1);
  EXPECT_EQ(one.bits[0], 0xFF);
}

using gimp_thinning::plan_preview;
using gimp_thinning::rect;

TEST(GimpPreview, TheMarginFollowsTheLimit) {
  const rect area{10, 20, 1000, 800};
  const rect middle{400, 300, 100, 50};
  const struct {
    rect shown;
    int32_t limit;
    rect input;
    bool exact;
  } cases[] = {
      {middle, 3, {376, 276, 148, 98}, true},            // 8 per iteration
      {middle, 0, {200, 100, 500, 450}, false},          // 40 iterations, margin cut at 200
      {middle, 25, {200, 100, 500, 450}, true},          // 200 each side is just enough
      {middle, INT32_MAX, {200, 100, 500, 450}, false},  // no margin is enough
      {{10, 20, 50, 50}, 0, {10, 20, 250, 250}, false},  // the area's edges cut nothing
      {{10, 20, 50, 50}, 20, {10, 20, 210, 210}, true},
      {{900, 700, 300, 300}, 2, {884, 684, 126, 136}, true},  // shown past the area: cut to it
      {middle, -5, {400, 300, 100, 50}, true},                // no iteration runs
  };
  for (const auto& c : cases) {
    const auto plan = plan_preview(area, c.shown, c.limit, 10000, 200);
    EXPECT_EQ(plan.input, c.input)
        << "limit " << c.limit << " at " << c.shown.x << "," << c.shown.y << ": " << plan.input.x
        << "," << plan.input.y << " " << plan.input.width << "x" << plan.input.height;
    EXPECT_EQ(plan.exact, c.exact) << "limit " << c.limit << " at " << c.shown.x;
  }
  // A small area is thinned whole, whatever the limit.
  const auto whole = plan_preview(area, middle, INT32_MAX, 800000, 200);
  EXPECT_EQ(whole.input, area);
  EXPECT_TRUE(whole.exact);
}

// The plan against the plug-in itself: where it says exact, the preview's
// pixels are the run's; where it does not, they can differ.
TEST(GimpPreview, ExactMeansTheRunsPixels) {
  const library lib(THINNING_PLUGIN_PATH);
  const rect area{0, 0, 240, 160};
  // A bar 60 pixels thick: cut across, its thinned line ends early.
  const auto bar = [](const rect& r) {
    bitmap b = gimp_thinning::make_bitmap(r.width, r.height);
    for (int32_t y = std::max(50, r.y); y < std::min(110, r.y + r.height); ++y)
      for (int32_t x = std::max(20, r.x); x < std::min(220, r.x + r.width); ++x) {
        const int32_t bx = x - r.x;
        b.bits[static_cast<size_t>(y - r.y) * b.stride + bx / 8] &=
            static_cast<uint8_t>(~(0x80 >> (bx % 8)));
      }
    return b;
  };
  const auto bit = [](const bitmap& b, int32_t x, int32_t y) {
    return (b.bits[static_cast<size_t>(y) * b.stride + x / 8] >> (7 - x % 8)) & 1;
  };
  const rect shown{100, 60, 40, 40};
  const struct {
    int32_t limit;
    bool exact;
  } cases[] = {{1, true}, {2, true}, {INT32_MAX, false}};
  for (const auto& c : cases) {
    bitmap full = bar(area);
    lib.thin(full, c.limit, nullptr);
    const auto plan = plan_preview(area, shown, c.limit, 1000, 16);
    ASSERT_EQ(plan.exact, c.exact) << "limit " << c.limit;
    bitmap part = bar(plan.input);
    lib.thin(part, c.limit, nullptr);
    int differ = 0;
    for (int32_t y = shown.y; y < shown.y + shown.height; ++y)
      for (int32_t x = shown.x; x < shown.x + shown.width; ++x)
        differ += bit(full, x, y) != bit(part, x - plan.input.x, y - plan.input.y);
    if (c.exact)
      EXPECT_EQ(differ, 0) << "limit " << c.limit;
    else
      EXPECT_GT(differ, 0) << "limit " << c.limit << ": the note would not be needed";
  }
}

TEST(GimpLibrary, IterationsAndLimitsMapBothWays) {
  // No limit is -1 on one side and INT32_MAX on the other, while 0 stays 0 and does not mean
  // unlimited.
  const struct {
    int32_t iterations, limit;
  } cases[] = {{-1, INT32_MAX}, {0, 0}, {1, 1}, {40, 40}, {1000, 1000}};
  for (const auto& c : cases) {
    EXPECT_EQ(gimp_thinning::limit_from_iterations(c.iterations), c.limit);
    EXPECT_EQ(gimp_thinning::iterations_from_limit(c.limit), c.iterations);
  }
}

}  // namespace
