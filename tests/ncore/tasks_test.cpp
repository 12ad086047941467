// The division of a sub-pass into tasks: every rectangle, index array and
// buffer size of each case, for processor counts set by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "ncore/division.h"
#include "ncore/ncore_test_util.h"
#include "ncore/tasks.h"

namespace FilterSpace {

namespace {

using ncoretest::processor_override;
using ncoretest::record;
using rects = std::vector<task_rect>;
using ints = std::vector<int32_t>;

struct division_case {
  std::string name;
  // Input
  int32_t width, height, execution_size, processors;
  bool box;
  int32_t in_bits = 1, out_bits = 1, out_stride = 0;  // 0: packed 1-bit rows
  // Expected
  int32_t rows, cols, block_width, block_height, align_unit;
  ints col_start, col_end, col_end_byte;  // box: col_end_byte without its last entry
  ints row_start, row_end;
  size_t row_buffer, col_buffer;          // box band buffer bytes
  rects row_phase, column_phase, matrix_phase;
  int32_t band_width = 0, band_height = 0, band_bytes = 0, band_pitch = 0;
};

std::ostream& operator<<(std::ostream& os, const division_case& c) { return os << c.name; }

const division_case kCases[] = {
    {"box_1000x700_p4", 1000, 700, 1, 4, true, 1, 1, 0,
     1, 4, 240, 700, 8,
     {0, 248, 496, 744}, {240, 488, 736, 1000}, {30, 61, 92},
     {0}, {700},
     0, 2100,
     {},
     {{240, 0, 8, 700}, {488, 0, 8, 700}, {736, 0, 8, 700}},
     {{0, 0, 240, 700}, {248, 0, 240, 700}, {496, 0, 240, 700}, {744, 0, 256, 700}},
     8, 1, 1, 3},
    // Ties go to the larger column count: 4 x 1 and 2 x 2 both cost 21700.
    {"block_1000x700_p4", 1000, 700, 1, 4, false, 1, 1, 0,
     1, 4, 248, 700, 8,
     {0, 248, 496, 744, 1000}, {}, {},
     {0, 700}, {},
     0, 0, {}, {},
     {{0, 0, 248, 700}, {248, 0, 248, 700}, {496, 0, 248, 700}, {744, 0, 256, 700}}},
    // processors = min(8, 20336 div 10000) = 2; 1 x 2 is cheaper than 2 x 1.
    {"box_328x62_p8_uses_2", 328, 62, 1, 8, true, 1, 1, 0,
     2, 1, 328, 30, 8,
     {0}, {328}, {},
     {0, 31}, {30, 62},
     41, 0,
     {{0, 30, 328, 1}},
     {},
     {{0, 0, 328, 30}, {0, 31, 328, 31}},
     8, 1, 1, 0},
    // 5 columns and 5 rows both cost 17500: 5 columns win.
    {"block_1000x700_p5_tie", 1000, 700, 1, 5, false, 1, 1, 0,
     1, 5, 200, 700, 8,
     {0, 200, 400, 600, 800, 1000}, {}, {},
     {0, 700}, {},
     0, 0, {}, {},
     {{0, 0, 200, 700}, {200, 0, 200, 700}, {400, 0, 200, 700}, {600, 0, 200, 700},
      {800, 0, 200, 700}}},
    {"box_1000x700_p5", 1000, 700, 1, 5, true, 1, 1, 0,
     1, 5, 192, 700, 8,
     {0, 200, 400, 600, 800}, {192, 392, 592, 792, 1000}, {24, 49, 74, 99},
     {0}, {700},
     0, 2800,
     {},
     {{192, 0, 8, 700}, {392, 0, 8, 700}, {592, 0, 8, 700}, {792, 0, 8, 700}},
     {{0, 0, 192, 700}, {200, 0, 192, 700}, {400, 0, 192, 700}, {600, 0, 192, 700},
      {800, 0, 200, 700}},
     8, 1, 1, 4},
    {"box_one_processor", 1000, 700, 1, 1, true, 1, 1, 0,
     1, 1, 1000, 700, 8,
     {0}, {1000}, {},
     {0}, {700},
     0, 0, {}, {},
     {{0, 0, 1000, 700}},
     8, 1, 1, 0},
    {"block_one_processor", 1000, 700, 1, 1, false, 1, 1, 0,
     1, 1, 1000, 700, 8,
     {0, 1000}, {}, {},
     {0, 700}, {},
     0, 0, {}, {},
     {{0, 0, 1000, 700}}},
    // ExecutionSize 3: box bands stay one alignment unit wide (8) and become
    // 3 rows high; 4 x 1 would give blocks 0 units wide and is passed over.
    {"box_40x2000_p4_e3", 40, 2000, 3, 4, true, 1, 1, 0,
     2, 2, 16, 998, 8,
     {0, 24}, {16, 40}, {2},
     {0, 1001}, {998, 2000},
     15, 2000,
     {{0, 998, 40, 3}},
     {{16, 0, 8, 2000}},
     {{0, 0, 16, 998}, {24, 0, 16, 998}, {0, 1001, 16, 999}, {24, 1001, 16, 999}},
     8, 3, 1, 1},
    // Block mode with ExecutionSize 3: the unit is lcm(3, 8) = 24 pixels and
    // block heights are whole groups of 3 rows.
    {"block_40x2000_p4_e3", 40, 2000, 3, 4, false, 1, 1, 0,
     4, 1, 24, 498, 24,
     {0, 40}, {}, {},
     {0, 498, 996, 1494, 2000}, {},
     0, 0, {}, {},
     {{0, 0, 40, 498}, {0, 498, 40, 498}, {0, 996, 40, 498}, {0, 1494, 40, 506}}},
    // The lowest cost (3 columns x 2 rows, 3) has blocks 0 pixels wide and is
    // never run; 2 x 4 is the cheapest division that can run.
    {"box_24x3335_p8_degenerate", 24, 3335, 1, 8, true, 1, 1, 0,
     4, 2, 8, 833, 8,
     {0, 16}, {8, 24}, {1},
     {0, 834, 1668, 2502}, {833, 1667, 2501, 3335},
     9, 3335,
     {{0, 833, 24, 1}, {0, 1667, 24, 1}, {0, 2501, 24, 1}},
     {{8, 0, 8, 3335}},
     {{0, 0, 8, 833}, {16, 0, 8, 833}, {0, 834, 8, 833}, {16, 834, 8, 833},
      {0, 1668, 8, 833}, {16, 1668, 8, 833}, {0, 2502, 8, 833}, {16, 2502, 8, 833}},
     8, 1, 1, 1},
    // Narrower than one alignment unit: no candidate can run, one block.
    {"box_5x4000_p2_no_division", 5, 4000, 1, 2, true, 1, 1, 0,
     1, 1, 0, 4000, 8,
     {0}, {5}, {},
     {0}, {4000},
     0, 0, {}, {},
     {{0, 0, 5, 4000}},
     8, 1, 1, 0},
    {"block_5x4000_p2_no_division", 5, 4000, 1, 2, false, 1, 1, 0,
     1, 1, 0, 4000, 8,
     {0, 5}, {}, {},
     {0, 4000}, {},
     0, 0, {}, {},
     {{0, 0, 5, 4000}}},
    // 8-bit output rows: the unit stays 8 pixels, 8 output bytes.
    {"box_1000x700_p4_out8", 1000, 700, 1, 4, true, 1, 8, 1000,
     1, 4, 240, 700, 8,
     {0, 248, 496, 744}, {240, 488, 736, 1000}, {240, 488, 736},
     {0}, {700},
     0, 16800,
     {},
     {{240, 0, 8, 700}, {488, 0, 8, 700}, {736, 0, 8, 700}},
     {{0, 0, 240, 700}, {248, 0, 240, 700}, {496, 0, 240, 700}, {744, 0, 256, 700}},
     8, 1, 8, 24},
};

class Division : public ::testing::TestWithParam<division_case> {};

// The division's integers for a case: the record's processor count is the
// machine's, but never more than one per 10000 pixels.
division_params params_of(const division_case& c) {
  const int64_t per_10000 = int64_t(c.width) * c.height / 10000;
  return {c.width, c.height, c.execution_size, c.in_bits, c.out_bits,
          int32_t(std::min<int64_t>(c.processors, per_10000)), c.box};
}

// The pure function alone gives the same rectangles, with no record and no
// processor count of the machine behind it.
TEST_P(Division, IsAFunctionOfItsIntegers) {
  const division_case& c = GetParam();
  const task_division d = divide_image(params_of(c));
  EXPECT_EQ(d.rows, c.rows);
  EXPECT_EQ(d.cols, c.cols);
  EXPECT_EQ(d.align_unit, c.align_unit);
  EXPECT_EQ(box_row_rects(d), c.row_phase);
  EXPECT_EQ(box_column_rects(d), c.column_phase);
  EXPECT_EQ(c.box ? box_matrix_rects(d) : block_matrix_rects(d), c.matrix_phase);
  EXPECT_TRUE((c.box ? block_matrix_rects(d) : box_matrix_rects(d)).empty());
}

TEST_P(Division, FieldsAndRectangles) {
  const division_case& c = GetParam();
  processor_override cpus(c.processors);
  auto f = record(c.width, c.height, c.execution_size, c.in_bits, c.out_bits, c.out_stride);
  MultiThreadTaskVariables d(&f.settings, c.box);

  EXPECT_EQ(d.rows, c.rows);
  EXPECT_EQ(d.cols, c.cols);
  EXPECT_EQ(d.block_width, c.block_width);
  EXPECT_EQ(d.block_height, c.block_height);
  EXPECT_EQ(d.align_unit, c.align_unit);
  EXPECT_EQ(d.image_width, c.width);
  EXPECT_EQ(d.image_height, c.height);
  EXPECT_EQ(d.out_stride, f.settings.OutStride);
  EXPECT_EQ(d.execution_size, c.execution_size);
  EXPECT_LE(d.rows * d.cols, d.processors);
  EXPECT_EQ(d.tasks.size(), size_t(c.rows * c.cols));
  EXPECT_EQ(d.col_start, c.col_start);
  EXPECT_EQ(d.row_start, c.row_start);

  if (c.box) {
    EXPECT_EQ(d.col_end, c.col_end);
    EXPECT_EQ(d.row_end, c.row_end);
    EXPECT_EQ(ints(d.col_end_byte.begin(), d.col_end_byte.end() - 1), c.col_end_byte);
    for (int32_t i = 0; i < d.cols; ++i)
      EXPECT_EQ(d.col_start_byte[size_t(i)], d.col_start[size_t(i)] * c.out_bits / 8) << i;
    for (int32_t j = 0; j < d.rows; ++j)
      EXPECT_EQ(d.row_start_byte[size_t(j)], int64_t(d.row_start[size_t(j)]) * d.out_stride);
    for (int32_t j = 0; j + 1 < d.rows; ++j)
      EXPECT_EQ(d.row_end_byte[size_t(j)], int64_t(d.row_end[size_t(j)]) * d.out_stride);
    EXPECT_EQ(d.band_width, c.band_width);
    EXPECT_EQ(d.band_height, c.band_height);
    EXPECT_EQ(d.band_bytes, c.band_bytes);
    EXPECT_EQ(d.band_pitch, c.band_pitch);
    EXPECT_EQ(d.row_band_buffer.size(), c.row_buffer);
    EXPECT_EQ(d.col_band_buffer.size(), c.col_buffer);
    EXPECT_EQ(box_row_rects(d), c.row_phase);
    EXPECT_EQ(box_column_rects(d), c.column_phase);
    EXPECT_EQ(box_matrix_rects(d), c.matrix_phase);
  } else {
    // Block mode owns the task copies and the two start arrays only.
    for (const auto* v : {&d.row_end, &d.col_end, &d.col_end_byte, &d.col_start_byte})
      EXPECT_TRUE(v->empty());
    EXPECT_TRUE(d.row_end_byte.empty());
    EXPECT_TRUE(d.row_start_byte.empty());
    EXPECT_TRUE(d.row_band_buffer.empty());
    EXPECT_TRUE(d.col_band_buffer.empty());
    EXPECT_EQ(block_matrix_rects(d), c.matrix_phase);
  }
}

// Within a phase no two tasks may write the same output byte, and blocks
// plus bands cover every pixel.
TEST_P(Division, PhasesCoverTheImageOnDisjointBytes) {
  const division_case& c = GetParam();
  const task_division d = divide_image(params_of(c));

  std::vector<int> covered(size_t(c.width) * size_t(c.height), 0);
  auto phases = c.box ? std::vector<rects>{box_row_rects(d), box_column_rects(d),
                                           box_matrix_rects(d)}
                      : std::vector<rects>{block_matrix_rects(d)};
  for (const rects& phase : phases) {
    std::vector<int> owner(size_t(c.width) * size_t(c.height), -1);
    for (size_t t = 0; t < phase.size(); ++t) {
      const task_rect& r = phase[t];
      ASSERT_GE(r.w, 1);
      ASSERT_GE(r.h, 1);
      ASSERT_EQ(r.x % d.align_unit, 0);
      ASSERT_LE(r.x + r.w, c.width);
      ASSERT_LE(r.y + r.h, c.height);
      // The kernel writes whole bytes, so a task owns every pixel of the
      // bytes it touches.
      const int32_t x_end = std::min(c.width, (r.x + r.w + 7) / 8 * 8);
      for (int32_t y = r.y; y < r.y + r.h; ++y)
        for (int32_t x = r.x; x < x_end; ++x) {
          int& o = owner[size_t(y) * size_t(c.width) + size_t(x)];
          ASSERT_EQ(o, -1) << "pixel (" << x << ", " << y << ") written by two tasks";
          o = int(t);
          if (x < r.x + r.w) ++covered[size_t(y) * size_t(c.width) + size_t(x)];
        }
    }
  }
  for (int32_t y = 0; y < c.height; ++y)
    for (int32_t x = 0; x < c.width; ++x)
      ASSERT_GE(covered[size_t(y) * size_t(c.width) + size_t(x)], 1)
          << "pixel (" << x << ", " << y << ") not computed";
}

INSTANTIATE_TEST_SUITE_P(Cases, Division, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// The task copies: whole copies of the caller's record taken when the phase
// is prepared, with their own output place, stride and change-counter slot.
TEST(TaskCopies, BoxPhasesPointIntoBandBuffersAndImage) {
  processor_override cpus(4);
  auto f = record(40, 2000, 3, 1, 1, 7);  // odd stride: 5 bytes of pixels, 2 of padding
  f.settings.SubPass = 5;
  MultiThreadTaskVariables d(&f.settings, true);
  ASSERT_EQ(d.rows, 2);
  ASSERT_EQ(d.cols, 2);

  d.Init_BoxRowTasks();
  EXPECT_EQ(d.tasks[0].OutData, d.row_band_buffer.data());
  EXPECT_EQ(d.tasks[0].OutStride, 7);
  EXPECT_EQ(d.tasks[0].TaskIndex, 0);
  EXPECT_EQ(d.tasks[0].SubPass, 5);
  EXPECT_EQ(d.tasks[0].ChangeCounters, f.settings.ChangeCounters);

  f.settings.SubPass = 6;  // copies are taken at preparation time
  d.Init_BoxColumnTasks();
  EXPECT_EQ(d.tasks[2].OutData, d.col_band_buffer.data());
  EXPECT_EQ(d.tasks[2].OutStride, d.band_pitch);
  EXPECT_EQ(d.tasks[2].TaskIndex, 0);
  EXPECT_EQ(d.tasks[2].SubPass, 6);

  d.Init_BoxMatrixTasks();
  const uint8_t* out = f.settings.OutData;
  const uint8_t* expected[] = {out, out + 3, out + 1001 * 7, out + 1001 * 7 + 3};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(d.tasks[size_t(k)].OutData, expected[k]) << k;
    EXPECT_EQ(d.tasks[size_t(k)].OutStride, 7);
    EXPECT_EQ(d.tasks[size_t(k)].TaskIndex, k);
    EXPECT_EQ(d.tasks[size_t(k)].InData, f.settings.InData);
  }
  EXPECT_EQ(f.settings.OutData, out);  // the caller's record is untouched
  EXPECT_EQ(f.settings.TaskIndex, 0);
}

TEST(TaskCopies, BlockBlocksStartOnTheirBytes) {
  processor_override cpus(4);
  auto f = record(40, 2000, 3, 1, 1, 6);
  MultiThreadTaskVariables d(&f.settings, false);
  d.Init_BoxMatrixTasks();  // not this mode's: leaves the copies alone
  EXPECT_EQ(d.tasks[1].OutData, nullptr);
  d.Init_BlockMatrixTasks();
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(d.tasks[size_t(j)].OutData, f.settings.OutData + j * 498 * 6) << j;
    EXPECT_EQ(d.tasks[size_t(j)].TaskIndex, j);
  }
}

TEST(TaskCopies, BandBuffersStartCleared) {
  processor_override cpus(8);
  auto f = record(24, 3335, 1);
  MultiThreadTaskVariables d(&f.settings, true);
  for (uint8_t b : d.row_band_buffer) ASSERT_EQ(b, 0);
  for (uint8_t b : d.col_band_buffer) ASSERT_EQ(b, 0);
}

// FinalizeBoxFilter puts each band's bytes over its place; where a row band
// crosses a column band the column band's byte is the one left.
TEST(TaskCopies, FinalizeCopiesRowBandsThenColumnBands) {
  processor_override cpus(8);
  auto f = record(24, 3335, 1);
  MultiThreadTaskVariables d(&f.settings, true);
  ASSERT_EQ(d.rows, 4);
  ASSERT_EQ(d.cols, 2);
  std::fill(d.row_band_buffer.begin(), d.row_band_buffer.end(), uint8_t(0xA0));
  std::fill(d.col_band_buffer.begin(), d.col_band_buffer.end(), uint8_t(0x0C));
  d.FinalizeBoxFilter();
  const uint8_t* out = f.settings.OutData;
  for (int32_t y = 0; y < 3335; ++y) {
    const bool band_row = y == 833 || y == 1667 || y == 2501;
    EXPECT_EQ(out[y * 3 + 0], band_row ? 0xA0 : 0x55) << y;
    EXPECT_EQ(out[y * 3 + 1], 0x0C) << y;
    EXPECT_EQ(out[y * 3 + 2], band_row ? 0xA0 : 0x55) << y;
  }
}

// Row byte offsets of a large image do not fit 32 bits.
TEST(TaskCopies, RowByteOffsetsBeyond32Bits) {
  processor_override cpus(2);
  filtersettings f = testsupport::record_of(8 * 200000, 60000)
                         .in(nullptr, 200000)
                         .out(nullptr, 200000)
                         .pixels(1, 1, 0, 0);
  f.ExecutionSize = 1;
  MultiThreadTaskVariables d(&f, true);
  ASSERT_EQ(d.rows, 2);
  ASSERT_EQ(d.cols, 1);
  EXPECT_EQ(d.row_start_byte[1], int64_t(30000) * 200000);
  EXPECT_EQ(d.row_end_byte[0], int64_t(29999) * 200000);
}

// Every scheduler splits rows (or bands) the same way: consecutive parts
// that cover all of them and differ in size by at most one.
TEST(SplitRows, ConsecutivePartsOfNearlyEqualSize) {
  struct split_case {
    int32_t count, parts;
  };
  for (const split_case c : {split_case{10, 4}, {700, 4}, {703, 8}, {3, 8}, {1, 1}, {0, 3},
                             {2003, 16}, {INT32_MAX, 7}}) {
    int32_t next = 0;
    int32_t smallest = INT32_MAX, largest = 0;
    for (int32_t k = 0; k < c.parts; ++k) {
      const row_range r = split_rows(c.count, c.parts, k);
      EXPECT_EQ(r.begin, next) << c.count << " / " << c.parts << ", part " << k;
      smallest = std::min(smallest, r.end - r.begin);
      largest = std::max(largest, r.end - r.begin);
      next = r.end;
    }
    EXPECT_EQ(next, c.count) << c.count << " / " << c.parts;
    EXPECT_LE(largest - smallest, 1) << c.count << " / " << c.parts;
  }
  EXPECT_EQ(split_rows(10, 4, 1), (row_range{2, 5}));
}

}  // namespace
}  // namespace FilterSpace
