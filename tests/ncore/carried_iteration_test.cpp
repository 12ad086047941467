// Whole iterations in one round of the team, each band taken through its
// sub-passes by whichever thread finds it ready, against single calls over the
// whole image: the same image after every round, the same deletions per
// round, the bands left out untouched and every pixel counted eight times
// per round.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "engine/kernels.h"
#include "engine/progress.h"
#include "engine/tile_map.h"
#include "ncore/ncore_test_util.h"
#include "ncore/strip_team.h"
#include "support/images.h"
#include "support/records.h"

namespace FilterSpace {
namespace {

using ncoretest::processor_override;
using testsupport::bitimage;

constexpr int32_t kBand = TileMap::kTileRows;

// The two buffers of a run, the current image in `in`, with a map over them.
struct run_buffers {
  bitimage a, b;
  uint8_t* in;
  uint8_t* out;
  std::unique_ptr<TileMap> tiles;
  run_buffers(const bitimage& image, bool with_map)
      : a(image), b(image.width, image.height, image.stride, 0x5A), in(a.data()), out(b.data()) {
    if (with_map)
      tiles = std::make_unique<TileMap>(image.width, image.height, a.data(), b.data(),
                                        a.bytes.size());
  }
  filtersettings record(int32_t* counters) const {
    filtersettings f = testsupport::record_of(a.width, a.height)
                           .in(in, a.stride)
                           .out(out, a.stride)
                           .one_bit()
                           .counters(counters)
                           .tiles(tiles.get());
    return f;
  }
  bitimage current() const {
    bitimage image = a;
    std::copy_n(in, image.bytes.size(), image.data());
    return image;
  }
};

// One iteration as eight single calls; its deletions.
int64_t plain_iteration(run_buffers& r, int32_t first_step) {
  int64_t deleted = 0;
  for (int32_t k = 0; k < 8; ++k) {
    int32_t counter = 0;
    filtersettings f = r.record(&counter);
    f.SubPass = k;
    f.Step = first_step + k;
    if (r.tiles != nullptr) r.tiles->begin_step(f.Step);
    EXPECT_TRUE(active_kernel().function()(&f, 0, 0, 0, 0, nullptr));
    deleted += counter;
    std::swap(r.in, r.out);
  }
  return deleted;
}

// `iterations` iterations in one round of `team`, over the bands the map may
// change (all of them without a map); their deletions.
int64_t carried_round(run_buffers& r, strip_team& team, int32_t first_step, int32_t iterations,
                      int32_t* cell, std::vector<int32_t>* bands_used = nullptr) {
  const int32_t steps = 8 * iterations;
  std::vector<int32_t> counters(size_t(team.size()), 0);
  filtersettings f = r.record(counters.data());
  f.Step = first_step;
  f.ProcessingPtr = cell;
  std::vector<int32_t> all;
  std::span<const int32_t> bands;
  if (r.tiles != nullptr) {
    bands = r.tiles->rows_for_steps(first_step, steps);
  } else {
    for (int32_t b = 0; b * kBand < r.a.height; ++b) all.push_back(b);
    bands = all;
  }
  if (bands_used != nullptr) bands_used->assign(bands.begin(), bands.end());
  std::vector<strip_team::step_buffers> buffers(static_cast<size_t>(steps));
  for (int32_t k = 0; k < steps; ++k)
    buffers[size_t(k)] = {k % 2 == 0 ? r.in : r.out, r.a.stride, k % 2 == 0 ? r.out : r.in};
  EXPECT_TRUE(team.run_iterations(&f, active_kernel().function(), buffers, kBand, bands));
  int64_t deleted = 0;
  for (const int32_t c : counters) deleted += c;
  return deleted;  // an even number of swaps leaves `in` holding the newest image
}

struct carry_case {
  std::string name;
  std::function<bitimage()> make;
  int32_t threads;
};

void PrintTo(const carry_case& c, std::ostream* os) { *os << c.name << " on " << c.threads; }

// Images that put deletions across the edges of bands and pieces: bands of
// one row, images shorter than a band, widths off the word grid, more threads
// than bands, and shapes far apart, whose bands the map leaves out in between.
const carry_case kCases[] = {
    {"shapes_300x100", [] { return testsupport::thick_shapes(300, 100, 1, 8); }, 4},
    {"shapes_300x100", [] { return testsupport::thick_shapes(300, 100, 1, 8); }, 16},
    {"last_band_one_row_77x33", [] { return testsupport::thick_shapes(77, 33, 2, 4); }, 3},
    {"one_band_130x9", [] { return testsupport::filled(130, 9); }, 4},
    {"one_row_bands_of_objects_64x49", [] { return testsupport::filled(64, 49); }, 8},
    {"noise_1003x70", [] { return testsupport::random_image(1003, 70, 3, 0.6); }, 5},
    {"few_rows_many_threads_200x40", [] { return testsupport::thick_shapes(200, 40, 4, 3); }, 16},
    {"far_apart_90x700",
     [] {
       bitimage image(90, 700);
       for (int32_t y = 0; y < 700; ++y)
         for (int32_t x = 0; x < 90; ++x) {
           const bool top = y >= 20 && y < 70 && x > 10 && x < 80;
           const bool bottom = (x - 45) * (x - 45) + (y - 620) * (y - 620) < 40 * 40;
           image.set_object(x, y, top || bottom);
         }
       return image;
     },
     6},
};

class CarriedIteration : public testing::TestWithParam<carry_case> {};

TEST_P(CarriedIteration, SameImageAndDeletionsAsSingleCallsEveryRound) {
  const carry_case& c = GetParam();
  const processor_override processors(c.threads);
  const bitimage input = c.make();
  for (const int32_t iterations : {1, 2, strip_team::kMostIterations})
    for (const bool with_map : {true, false}) {
      const std::string what = std::to_string(iterations) + " iteration(s) a round" +
                               (with_map ? " with" : " without") + " a map";
      run_buffers plain(input, with_map), carried(input, with_map);
      strip_team team(c.threads);
      bool left_out = false;
      for (int32_t round = 0; round < 200; ++round) {
        const int32_t first = 8 * iterations * round;
        int64_t want = 0;
        for (int32_t i = 0; i < iterations; ++i) want += plain_iteration(plain, first + 8 * i);
        std::vector<int32_t> bands;
        int32_t cell = 0;
        const int64_t got = carried_round(carried, team, first, iterations, &cell, &bands);
        left_out = left_out || int64_t(bands.size()) * kBand < input.height;
        ASSERT_EQ(got, want) << "round " << round << ", " << what;
        ASSERT_TRUE(testsupport::same_bytes(carried.current(), plain.current()))
            << "round " << round << ", " << what;
        EXPECT_EQ(cell, 8 * input.width * input.height) << "round " << round << ", " << what;
        if (want == 0) break;
      }
      if (c.name.starts_with("far_apart") && with_map && iterations == 1) {
        EXPECT_TRUE(left_out) << "the map never left a band out";
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, CarriedIteration, testing::ValuesIn(kCases),
                         [](const auto& info) {
                           return info.param.name + "_" + std::to_string(info.param.threads);
                         });

// Bands not in the list are neither read into nor written, and a list with
// gaps makes pieces that do not wait for each other across the gap.
TEST(CarriedIterationList, BandsLeftOutKeepTheirBytes) {
  const processor_override processors(4);
  const bitimage input = testsupport::filled(100, 10 * kBand);
  run_buffers r(input, false);
  std::fill(r.b.bytes.begin(), r.b.bytes.end(), 0x5A);
  strip_team team(4);
  std::vector<int32_t> counters(size_t(team.size()), 0);
  filtersettings f = r.record(counters.data());
  int32_t cell = 0;
  f.ProcessingPtr = &cell;
  const int32_t bands[] = {0, 1, 4, 5, 6, 9};
  strip_team::step_buffers buffers[8];
  for (int32_t k = 0; k < 8; ++k)
    buffers[k] = {k % 2 == 0 ? r.in : r.out, r.a.stride, k % 2 == 0 ? r.out : r.in};
  ASSERT_TRUE(team.run_iterations(&f, active_kernel().function(), buffers, kBand, bands));
  EXPECT_EQ(cell, 8 * 100 * 10 * kBand);
  for (const int32_t left : {2, 3, 7, 8})
    for (int32_t y = left * kBand; y < (left + 1) * kBand; ++y)
      for (int32_t i = 0; i < r.a.stride; ++i) {
        ASSERT_EQ(r.a.bytes[size_t(y) * r.a.stride + i], input.bytes[size_t(y) * r.a.stride + i])
            << "row " << y;
        ASSERT_EQ(r.b.bytes[size_t(y) * r.a.stride + i], 0x5A) << "row " << y;
      }
}

// Every value written to one processed cell, in the order written.
class cell_record {
 public:
  explicit cell_record(const int32_t* cell) {
    cell_ = cell;
    values_.clear();
    watch_processed_cells_for_testing(note);
  }
  ~cell_record() { watch_processed_cells_for_testing(nullptr); }
  cell_record(const cell_record&) = delete;
  cell_record& operator=(const cell_record&) = delete;
  // Read once the writers are done.
  const std::vector<int32_t>& values() const { return values_; }

 private:
  // Called under the lock that orders the writes.
  static void note(const int32_t* cell, int32_t value) {
    if (cell == cell_) values_.push_back(value);
  }
  static inline const int32_t* cell_ = nullptr;
  static inline std::vector<int32_t> values_;
};

// A stand-in kernel: changes nothing and counts its rectangle as processed,
// so that an image large enough for the threads to pass counts on within
// an iteration costs nothing to run.
bool counting_kernel(filtersettings* f, int32_t, int32_t, int32_t sw, int32_t sh, Semaphore*) {
  f->PendingPixels += sw * sh;
  return true;
}

struct count_case {
  std::string name;
  int32_t width, height, threads;
  std::vector<int32_t> bands;  // carried; the others are left out
};

std::vector<int32_t> band_numbers(int32_t from, int32_t to) {
  std::vector<int32_t> bands;
  for (int32_t b = from; b < to; ++b) bands.push_back(b);
  return bands;
}

std::vector<int32_t> with_gaps(int32_t count) {
  std::vector<int32_t> bands;
  for (int32_t b = 0; b < count; ++b)
    if (b % 32 >= 8) bands.push_back(b);  // the first eight of every 32 left out
  return bands;
}

// Over a round of several iterations the host's cell still counts one
// iteration at a time, as a host polling it may see it: every write made
// during the round is recorded, and the record falls into one climb per
// iteration, each starting again from the bands left out (nothing carried
// over from the iteration before, so never past 8 x total) and ending at
// 8 x total. Each piece holds more than a batch of pixels per iteration, so
// threads pass counts on in the middle of iterations too, and may be
// iterations ahead of the count.
TEST(CarriedIterationList, TheCellCountsEachIterationOfARound) {
  const count_case cases[] = {
      {"all bands on two threads", 4096, 4096, 2, band_numbers(0, 4096 / kBand)},
      {"bands left out on four threads", 4096, 2048, 4, with_gaps(2048 / kBand)},
      {"one thread", 2048, 2048, 1, band_numbers(0, 2048 / kBand)},
      {"a last band of a few rows", 3000, 1000 * kBand + 3, 3, band_numbers(0, 1001)},
      {"every band left out", 300, 100, 2, {}},
  };
  for (const count_case& c : cases)
    for (const int32_t iterations : {2, strip_team::kMostIterations}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(iterations) + " iterations");
      const processor_override processors(c.threads);
      run_buffers r(bitimage(c.width, c.height), false);
      strip_team team(c.threads);
      std::vector<int32_t> counters(size_t(team.size()), 0);
      int32_t cell = 0;
      filtersettings f = r.record(counters.data());
      f.ProcessingPtr = &cell;
      std::vector<strip_team::step_buffers> buffers(size_t(8 * iterations));
      for (size_t k = 0; k < buffers.size(); ++k)
        buffers[k] = {k % 2 == 0 ? r.in : r.out, r.a.stride, k % 2 == 0 ? r.out : r.in};
      std::vector<int32_t> written;
      {
        const cell_record record(&cell);
        ASSERT_TRUE(team.run_iterations(&f, counting_kernel, buffers, kBand, c.bands));
        written = record.values();
      }
      const int64_t total = 8 * int64_t{c.width} * c.height;
      int64_t rows_left_out = c.height;
      for (const int32_t b : c.bands) rows_left_out -= std::min(kBand, c.height - b * kBand);
      const int64_t left_out = 8 * rows_left_out * c.width;
      // A write that does not raise the cell starts the next iteration's count.
      std::vector<std::vector<int32_t>> climbs(1);
      for (size_t i = 0; i < written.size(); ++i) {
        if (i > 0 && written[i] <= written[i - 1]) climbs.emplace_back();
        climbs.back().push_back(written[i]);
      }
      std::string shown;
      for (const int32_t v : written) shown += " " + std::to_string(v);
      ASSERT_EQ(climbs.size(), size_t(iterations)) << "written:" << shown;
      for (size_t j = 0; j < climbs.size(); ++j) {
        EXPECT_EQ(climbs[j].back(), total) << "iteration " << j << ", written:" << shown;
        if (j > 0 || left_out > 0) {
          EXPECT_EQ(climbs[j].front(), left_out) << "iteration " << j << ", written:" << shown;
        }
      }
      EXPECT_EQ(cell, total);
    }
}

}  // namespace
}  // namespace FilterSpace
