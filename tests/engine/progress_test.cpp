#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "plugin/image_filter.h"
#include "util/semaphore.h"

namespace {

using FilterSpace::filtersettings;
using FilterSpace::ImageFilterBase;
using FilterSpace::Semaphore;

// A long run on a large image without a processed cell: the pending count is
// never passed on, so it must saturate rather than overflow.
TEST(Progress, PendingCountWithoutACellSaturates) {
  filtersettings f;
  for (int i = 0; i < 100; ++i) ImageFilterBase::UpdateFilterStatus(&f, 100'000'000, nullptr);
  EXPECT_EQ(f.PendingPixels, INT_MAX);
}

// Within an iteration the processed cell climbs to eight times the total,
// which passes INT32_MAX from 2^28 pixels on: it stops at the largest value.
struct saturation_case {
  const char* what;
  int32_t cell_before;
  int32_t pending_before;
  int32_t reported;
  bool semaphore;
  int32_t cell_after;
};
const saturation_case kSaturationCases[] = {
    {"just below the limit", INT_MAX - 100, 0, 99, false, INT_MAX - 1},
    {"reaching it", INT_MAX - 100, 0, 100, false, INT_MAX},
    {"passing it", INT_MAX - 100, 0, 101, false, INT_MAX},
    {"at it already", INT_MAX, 0, 1, false, INT_MAX},
    {"pending and reported together pass it", INT_MAX - 10, INT_MAX - 5, 7, false, INT_MAX},
    {"largest report onto a large count", 1 << 30, 0, INT_MAX, false, INT_MAX},
    {"through the semaphore", INT_MAX - 5, 0, 20000, true, INT_MAX},
};

TEST(Progress, ProcessedCellSaturatesAtTheLargestValue) {
  for (const saturation_case& c : kSaturationCases) {
    int32_t cell = c.cell_before;
    filtersettings f;
    f.ProcessingPtr = &cell;
    f.PendingPixels = c.pending_before;
    std::optional<Semaphore> updater;
    if (c.semaphore) updater.emplace(1, 1);
    ImageFilterBase::UpdateFilterStatus(&f, c.reported, updater ? &*updater : nullptr);
    EXPECT_EQ(cell, c.cell_after) << c.what;
    EXPECT_EQ(f.PendingPixels, 0) << c.what;
    // Later reports leave a saturated cell where it is.
    ImageFilterBase::UpdateFilterStatus(&f, c.reported, updater ? &*updater : nullptr);
    if (c.cell_after == INT_MAX) {
      EXPECT_EQ(cell, INT_MAX) << c.what;
    }
  }
}

}  // namespace
