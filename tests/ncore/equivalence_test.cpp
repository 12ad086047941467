// The divided run against the undivided one, with the real kernel: for every
// image of the table and every processor count from 1 to 16, each sub-pass
// gives exactly the single-call image, its deletion total differs only by the
// deletions counted twice where bands cross, and a whole ExecuteFilter run
// gives the single-core result.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/kernel.h"
#include "ncore/ncore_test_util.h"
#include "ncore/tasks.h"
#include "plugin/image_filter.h"
#include "support/host_tree.h"
#include "support/images.h"
#include "support/records.h"

namespace FilterSpace {
namespace {

using ncoretest::processor_override;
using testsupport::bitimage;
using testsupport::bitview;

constexpr int32_t kMaxProcessors = 16;

struct image_case {
  std::string name;
  std::function<bitimage()> make;
  int32_t iterations = 0;  // 0: to the skeleton; N: at most N (keeps the big shapes quick)
};

void PrintTo(const image_case& c, std::ostream* os) { *os << c.name; }

int32_t padded(int32_t width, int32_t extra) { return testsupport::packed_stride(width) + extra; }

// Sizes of 160000 pixels and more reach 16 tasks; noise runs to the end,
// the thick shapes of the large images for a limited number of iterations.
const image_case kImages[] = {
    {"noise_half_640x260", [] { return testsupport::random_image(640, 260, 1, 0.5); }},
    {"noise_sparse_517x333_stride",
     [] { return testsupport::random_image(517, 333, 2, 0.15, padded(517, 3)); }},
    {"noise_dense_400x420", [] { return testsupport::random_image(400, 420, 3, 0.85); }, 12},
    {"shapes_600x300", [] { return testsupport::thick_shapes(600, 300, 4, 10); }, 8},
    {"shapes_523x347_stride",
     [] { return testsupport::thick_shapes(523, 347, 5, 14, padded(523, 5)); }, 8},
    {"shapes_2003x90", [] { return testsupport::thick_shapes(2003, 90, 10, 40); }},
    {"shapes_24x3335", [] { return testsupport::thick_shapes(24, 3335, 6, 20); }},
    {"noise_wide_4001x45",
     [] { return testsupport::random_image(4001, 45, 7, 0.6, padded(4001, 1)); }},
    {"noise_just_above_10000_73x137", [] { return testsupport::random_image(73, 137, 8, 0.55); }},
    {"shapes_just_above_20000_200x101", [] { return testsupport::thick_shapes(200, 101, 9, 6); }},
    {"all_object_331x97", [] { return testsupport::filled(331, 97, true, padded(331, 2)); }, 10},
};

int32_t iteration_limit(const image_case& c) { return c.iterations == 0 ? 40 : c.iterations; }

// A record for the sub-pass loop, as the driver has it: current image in
// one buffer, the next one written into the other.
struct run_state {
  bitimage a, b;
  std::vector<int32_t> counters = std::vector<int32_t>(kMaxProcessors, 0);
  filtersettings f;

  explicit run_state(const bitimage& image) : a(image), b(image) {
    f = testsupport::record_of(image.width, image.height)
            .in(a.data(), image.stride)
            .out(b.data(), image.stride)
            .one_bit()
            .multi_core()
            .counters(counters.data());
  }
  bitview out() const { return {f.OutData, f.Width, f.Height, f.OutStride}; }
  int64_t deleted() const {
    int64_t n = 0;
    for (int32_t c : counters) n += c;
    return n;
  }
};

// The single-call run, sub-pass by sub-pass: the image after each and its
// deletion count, until an iteration deletes nothing or the limit.
struct reference_run {
  std::vector<bitimage> images;  // images[0] the input, images[k + 1] after sub-pass k
  std::vector<int64_t> deleted;  // per sub-pass
};

reference_run single_call_run(const bitimage& image, int32_t iterations) {
  reference_run ref;
  ref.images.push_back(image);
  run_state single(image);
  for (int32_t iteration = 0; iteration < iterations; ++iteration) {
    int64_t total = 0;
    for (int32_t p = 0; p < 8; ++p) {
      single.f.SubPass = p;
      std::fill(single.counters.begin(), single.counters.end(), 0);
      EXPECT_TRUE(FilterCore(&single.f, 0, 0, 0, 0, nullptr));
      bitimage next(image);
      for (int32_t y = 0; y < image.height; ++y)
        std::copy_n(single.f.OutData + ptrdiff_t(y) * image.stride, image.stride,
                    next.data() + ptrdiff_t(y) * image.stride);
      ref.images.push_back(std::move(next));
      ref.deleted.push_back(single.deleted());
      total += single.deleted();
      std::swap(single.f.InData, single.f.OutData);
    }
    if (total == 0) break;
  }
  return ref;
}

// Deletions of the single call that lie where a row band crosses a column
// band: the divided run computes those pixels twice and counts them twice.
int64_t deleted_in_crossings(const filtersettings& f, bitview before, bitview after) {
  filtersettings probe = f;
  if (int64_t(probe.Width) * probe.Height < 10000) return 0;
  MultiThreadTaskVariables d(&probe, true);
  int64_t n = 0;
  for (int32_t j = 0; j + 1 < d.rows; ++j)
    for (int32_t i = 0; i + 1 < d.cols; ++i)
      for (int32_t y = d.row_end[size_t(j)]; y < d.row_start[size_t(j) + 1]; ++y)
        for (int32_t x = d.col_end[size_t(i)]; x < d.col_start[size_t(i) + 1]; ++x)
          n += before.object(x, y) && !after.object(x, y) ? 1 : 0;
  return n;
}

// Pixels of two images of one layout equal; the slow, telling comparison
// only when the bytes say they differ.
::testing::AssertionResult same_image(bitview actual, bitview expected) {
  const int32_t full = actual.width / 8, rest = actual.width % 8;
  const uint8_t last_mask = uint8_t(0xFF00u >> rest);
  for (int32_t y = 0; y < actual.height; ++y) {
    const uint8_t* a = actual.data + ptrdiff_t(y) * actual.stride;
    const uint8_t* e = expected.data + ptrdiff_t(y) * expected.stride;
    if (!std::equal(a, a + full, e) || (rest != 0 && ((a[full] ^ e[full]) & last_mask) != 0))
      return testsupport::same_pixels(actual, expected);
  }
  return ::testing::AssertionSuccess();
}

class Equivalence : public ::testing::TestWithParam<image_case> {};

TEST_P(Equivalence, EverySubPassMatchesTheSingleCall) {
  const bitimage image = GetParam().make();
  const reference_run ref = single_call_run(image, iteration_limit(GetParam()));
  const size_t sub_passes = ref.deleted.size();
  for (int32_t processors = 1; processors <= kMaxProcessors; ++processors) {
    SCOPED_TRACE("processors " + std::to_string(processors));
    processor_override cpus(processors);
    run_state multi(image);
    int64_t single_total = 0, multi_total = 0;
    for (size_t k = 0; k < sub_passes; ++k) {
      const int32_t p = int32_t(k % 8);
      SCOPED_TRACE("iteration " + std::to_string(k / 8) + " sub-pass " + std::to_string(p));
      multi.f.SubPass = p;
      std::fill(multi.counters.begin(), multi.counters.end(), 0);
      ASSERT_TRUE(ImageFilterBase::ExecuteFilterBox(&multi.f, &FilterCore));
      ASSERT_TRUE(same_image(multi.out(), ref.images[k + 1]));
      ASSERT_EQ(multi.deleted(),
                ref.deleted[k] + deleted_in_crossings(multi.f, ref.images[k], ref.images[k + 1]));
      single_total += ref.deleted[k];
      multi_total += multi.deleted();
      if (p == 7) {
        ASSERT_EQ(multi_total == 0, single_total == 0);
        single_total = multi_total = 0;
      }
      std::swap(multi.f.InData, multi.f.OutData);
    }
  }
}

TEST_P(Equivalence, ExecuteFilterMultiCoreGivesTheSingleCoreImage) {
  const bitimage image = GetParam().make();
  auto run = [&](int32_t ncore) {
    bitimage out(image.width, image.height, image.stride);
    testsupport::host_cells cells;
    testsupport::host_run r = testsupport::run_into(image, out, cells, GetParam().iterations);
    r.ncore_enabled = ncore;
    EXPECT_TRUE(testsupport::execute(r, testsupport::boundary::cpp));
    EXPECT_EQ(cells.processed, cells.total);
    return out;
  };
  const bitimage expected = run(0);
  for (int32_t processors = 1; processors <= kMaxProcessors; ++processors) {
    processor_override cpus(processors);
    ASSERT_TRUE(same_image(run(1), expected)) << "processors " << processors;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, Equivalence, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace FilterSpace
