#include <gtest/gtest.h>

#include <climits>

#include "plugin/image_filter.h"

namespace {

using FilterSpace::filtersettings;
using FilterSpace::ImageFilterBase;

// A long run on a large image without a processed cell: the pending count is
// never passed on, so it must saturate rather than overflow.
TEST(Progress, PendingCountWithoutACellSaturates) {
  filtersettings f;
  for (int i = 0; i < 100; ++i) ImageFilterBase::UpdateFilterStatus(&f, 100'000'000, nullptr);
  EXPECT_EQ(f.PendingPixels, INT_MAX);
}

}  // namespace
