// A narrow, very tall image, whose map of tiles is several times the image:
// when the map cannot be had, the run goes on without it and gives the same
// image, rather than failing.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "engine/run_switches.h"
#include "support/host_tree.h"
#include "support/images.h"
#include "util/processors.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define THINNING_HUGE_SHADOW 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define THINNING_HUGE_SHADOW 1
#endif

namespace {

#ifndef THINNING_HUGE_SHADOW
using testsupport::bitimage;

// 8 pixels across: one byte a row, and a map of about 36 bytes a row.
constexpr int32_t kWidth = 8;
constexpr int32_t kHeight = 1 << 20;

bitimage tall_picture() {
  bitimage image(kWidth, kHeight);
  for (const int32_t top : {5, kHeight / 2 + 3, kHeight - 9})
    for (int32_t y = top; y < top + 5; ++y)
      for (int32_t x = 1; x < 6; ++x) image.set_object(x, y);
  return image;
}

bitimage run(const bitimage& in) {
  bitimage out(in.width, in.height);
  testsupport::host_cells cells;
  testsupport::host_run r = testsupport::run_into(in, out, cells, 100000);
  if (!testsupport::execute(r, testsupport::boundary::cpp)) std::_Exit(3);
  if (cells.processed != cells.total) std::_Exit(4);
  return out;
}

// Bytes of address space the process holds now.
uint64_t address_space() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * uint64_t(sysconf(_SC_PAGESIZE));
}

// In a child process: thins `in` with room for the run's work buffer and a
// little more, not for the map; exits 0 when that gave `want`.
[[noreturn]] void run_short_of_memory(const bitimage& in, const bitimage& want) {
  const rlimit limit{address_space() + uint64_t(kHeight) + (4u << 20), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  const bitimage got = run(in);
  std::_Exit(testsupport::same_bytes(got, want) ? 0 : 1);
}

#endif

TEST(TallNarrowImage, RunsWithoutItsMapWhenTheMapCannotBeHad) {
#ifdef THINNING_HUGE_SHADOW
  GTEST_SKIP() << "a sanitizer's shadow memory leaves no address-space limit to speak of";
#else
  FilterSpace::set_processor_count_for_testing(1);
  const bitimage in = tall_picture();
  FilterSpace::set_tile_skipping(false);
  const bitimage want = run(in);  // without a map
  FilterSpace::set_tile_skipping(true);
  ASSERT_TRUE(testsupport::same_bytes(run(in), want)) << "with a map";
  ASSERT_FALSE(testsupport::same_pixels(want, in)) << "the blocks were thinned";
  EXPECT_EXIT(run_short_of_memory(in, want), ::testing::ExitedWithCode(0), "");
  FilterSpace::set_processor_count_for_testing(0);
#endif
}

}  // namespace
