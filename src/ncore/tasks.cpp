/*
 * Sets up and finishes one sub-pass cut into tasks. The constructor limits the number of tasks by
 * the pixel count, has divide_image compute the cut once, and sizes the task slots and, in box
 * mode, the band buffers from it. The Init calls then fill the slots phase by phase with copies of
 * the caller's record as it stands at that moment. Block tasks reuse the slots of the band tasks,
 * so they may be prepared only when the bands are done, and FinalizeBoxFilter may run only when
 * the blocks are done too.
 */
#include "ncore/tasks.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numeric>

#include "util/processors.h"

namespace FilterSpace {

namespace {

// Saturates instead of wrapping, so a value too large for 32 bits stays large and positive.
int32_t narrow(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()));
}

}  // namespace

MultiThreadTaskVariables::MultiThreadTaskVariables(filtersettings* f, bool _box_filtering)
    : settings(f), box_filtering(_box_filtering) {
  const int64_t pixels = int64_t(f->Width) * int64_t(f->Height);
  // One task for each full 10000 pixels at most: 200 x 150 = 30000 pixels gives 3 tasks even on 8
  // processors. Under 10000 pixels this would be 0, hence the minimum size asked of the caller.
  processors = narrow(std::min<int64_t>(processor_count(), pixels / 10000));
  image_width = f->Width;
  image_height = f->Height;
  out_stride = f->OutStride;
  Init_Filter();
}

int32_t MultiThreadTaskVariables::CalculateLKKT(int32_t a, int32_t b) {
  // The 64-bit arguments hold the multiple of any two 32-bit values before it is narrowed; 4 and 6
  // give 12.
  return narrow(std::lcm(int64_t(a), int64_t(b)));
}

void MultiThreadTaskVariables::Init_Filter() {
  const filtersettings& f = *settings;
  execution_size = f.ExecutionSize;
  division = divide_image({image_width, image_height, f.ExecutionSize, f.InPixelSize,
                           f.OutPixelSize, processors, box_filtering});
  const task_division& d = division;
  rows = d.rows;
  cols = d.cols;
  block_width = d.block_width;
  block_height = d.block_height;
  align_unit = d.align_unit;
  align_out_bytes = d.align_out_bytes;
  block_out_bytes = d.block_out_bytes;
  band_width = d.band_width;
  band_height = d.band_height;
  band_bytes = d.band_bytes;
  band_pitch = d.band_pitch;
  row_start = d.row_start;
  row_end = d.row_end;
  col_start = d.col_start;
  col_end = d.col_end;
  col_start_byte = d.col_start_byte;
  col_end_byte = d.col_end_byte;
  // Enough for every phase: the band phases reach slot rows + cols - 2 at most, which is below
  // rows x cols whenever both are at least 1.
  tasks.assign(size_t(rows) * size_t(cols), filtersettings{});
  if (box_filtering) InitBuffers();
}

void MultiThreadTaskVariables::InitBuffers() {
  // Byte offsets of rows depend on the output's stride, not on the division.
  row_start_byte.assign(row_start.size(), 0);
  row_end_byte.assign(row_end.size(), 0);
  for (size_t j = 0; j < row_start.size(); ++j)
    row_start_byte[j] = int64_t(row_start[j]) * out_stride;
  // The last entry stays 0, as no band follows the last block row.
  for (size_t j = 0; j + 1 < row_end.size(); ++j) row_end_byte[j] = int64_t(row_end[j]) * out_stride;
  // Cleared, so bytes the kernel leaves alone (row padding) are defined.
  col_band_buffer.assign(size_t(band_pitch) * size_t(image_height), 0);
  row_band_buffer.assign(size_t(rows - 1) * size_t(out_stride) * size_t(execution_size), 0);
}

filtersettings& MultiThreadTaskVariables::CopyTask(size_t slot, int32_t task_index) {
  filtersettings& t = tasks[slot];
  // The whole record is copied again for each phase, so an OutStride set for column bands does not
  // linger in the block tasks. Pointers are copied as they are: the tasks share what they point
  // to.
  t = *settings;
  t.TaskIndex = task_index;
  return t;
}

void MultiThreadTaskVariables::Init_BoxRowTasks() {
  if (!box_filtering) return;
  for (int32_t j = 0; j + 1 < rows; ++j)
    CopyTask(size_t(j), j).OutData =
        row_band_buffer.data() + ptrdiff_t(j) * out_stride * band_height;
}

void MultiThreadTaskVariables::Init_BoxColumnTasks() {
  if (!box_filtering) return;
  for (int32_t i = 0; i + 1 < cols; ++i) {
    filtersettings& t = CopyTask(size_t(rows + i), i);
    // Column bands lie side by side in each buffer row: with band_bytes 2, band 3 starts at byte
    // 6. The stride must then be the buffer's, not the image's.
    t.OutData = col_band_buffer.data() + ptrdiff_t(i) * band_bytes;
    t.OutStride = band_pitch;
  }
}

void MultiThreadTaskVariables::Init_BoxMatrixTasks() {
  if (!box_filtering) return;
  for (int32_t j = 0; j < rows; ++j)
    for (int32_t i = 0; i < cols; ++i)
      CopyTask(size_t(j * cols + i), j * cols + i).OutData =
          settings->OutData + col_start_byte[size_t(i)] + row_start_byte[size_t(j)];
}

void MultiThreadTaskVariables::Init_BlockMatrixTasks() {
  if (box_filtering) return;
  for (int32_t j = 0; j < rows; ++j)
    for (int32_t i = 0; i < cols; ++i)
      CopyTask(size_t(j * cols + i), j * cols + i).OutData =
          settings->OutData + ptrdiff_t(out_stride) * block_height * j +
          ptrdiff_t(i) * block_out_bytes;
}

void MultiThreadTaskVariables::FinalizeBoxFilter() {
  if (!box_filtering) return;
  uint8_t* out = settings->OutData;
  const size_t band_rows_bytes = size_t(out_stride) * size_t(band_height);
  // Row band j belongs directly below block row j, from row_end[j] on, and is copied in whole
  // strides.
  for (int32_t j = 0; j + 1 < rows; ++j)
    std::memcpy(out + ptrdiff_t(row_end[size_t(j)]) * out_stride,
                row_band_buffer.data() + ptrdiff_t(j) * ptrdiff_t(band_rows_bytes),
                band_rows_bytes);
  // Column bands last: where they cross a row band, theirs is the result kept.
  // Row by row, so each output row is visited once (the bands of one row
  // never overlap, so their order does not matter); a band is usually one
  // byte wide, which a plain store copies far cheaper than a call.
  for (int32_t y = 0; y < image_height; ++y) {
    uint8_t* out_row = out + ptrdiff_t(y) * out_stride;
    const uint8_t* band_row = col_band_buffer.data() + ptrdiff_t(y) * band_pitch;
    for (int32_t i = 0; i + 1 < cols; ++i) {
      uint8_t* dst = out_row + col_end_byte[size_t(i)];
      const uint8_t* src = band_row + ptrdiff_t(i) * band_bytes;
      if (band_bytes == 1)
        *dst = *src;
      else
        std::memcpy(dst, src, size_t(band_bytes));
    }
  }
}

std::vector<task_rect> box_row_rects(const MultiThreadTaskVariables& d) {
  return box_row_rects(d.division);
}

std::vector<task_rect> box_column_rects(const MultiThreadTaskVariables& d) {
  return box_column_rects(d.division);
}

std::vector<task_rect> box_matrix_rects(const MultiThreadTaskVariables& d) {
  return box_matrix_rects(d.division);
}

std::vector<task_rect> block_matrix_rects(const MultiThreadTaskVariables& d) {
  return block_matrix_rects(d.division);
}

}  // namespace FilterSpace
