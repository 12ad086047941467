// The record of one divided sub-pass: the division (ncore/division.h) for
// the caller's record and the processor count, the band buffers of box mode
// and the task copies of the settings record that the workers run on.
//
// Box mode: the bands are computed first into private buffers, then the
// blocks straight into the output image, then FinalizeBoxFilter copies the
// bands over their places. Block mode: one phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/filtersettings.h"
#include "ncore/division.h"

namespace FilterSpace {

struct MultiThreadTaskVariables {
  // Needs (from `f`): Width, Height, OutStride, InPixelSize, OutPixelSize and
  // ExecutionSize at least 1, Width x Height at least 10000. `f` is borrowed
  // and must outlive the record.
  MultiThreadTaskVariables(filtersettings* f, bool box_filtering);
  ~MultiThreadTaskVariables() = default;
  MultiThreadTaskVariables(const MultiThreadTaskVariables&) = delete;
  MultiThreadTaskVariables& operator=(const MultiThreadTaskVariables&) = delete;

  // Least common multiple of two positive integers.
  static int32_t CalculateLKKT(int32_t a, int32_t b);

  // Fresh task copies of `settings` for each phase, with OutData, OutStride
  // and TaskIndex set as the phase needs. The Box operations do nothing in
  // block mode, Init_BlockMatrixTasks nothing in box mode.
  void Init_BoxRowTasks();     // tasks[j], row band j
  void Init_BoxColumnTasks();  // tasks[rows + i], column band i
  void Init_BoxMatrixTasks();  // tasks[j * cols + i], block (j, i)
  void Init_BlockMatrixTasks();

  // Box mode only: copies the row bands, then the column bands, from their
  // buffers into settings->OutData (column bands last, where they cross).
  void FinalizeBoxFilter();

  int32_t rows = 1;           // block rows
  int32_t cols = 1;           // block columns
  int32_t image_width = 0;
  int32_t image_height = 0;
  int32_t out_stride = 0;     // bytes per output row
  int32_t band_width = 0;     // box: column band width in pixels
  int32_t band_height = 0;    // box: row band height in rows (ExecutionSize)
  int32_t band_bytes = 0;     // box: column band width in output bytes
  int32_t band_pitch = 0;     // box: bytes per row of col_band_buffer
  int32_t block_width = 0;    // every block column but the last, in pixels
  int32_t block_height = 0;   // every block row but the last, in rows
  int32_t align_unit = 0;     // in pixels; every block and band starts on one
  int32_t execution_size = 0;
  int32_t block_out_bytes = 0;
  int32_t align_out_bytes = 0;
  // Box mode: `rows` / `cols` entries each. Byte offsets of rows are 64-bit:
  // row x stride can exceed 32 bits in a large image.
  std::vector<int32_t> row_end;
  std::vector<int32_t> col_end;
  std::vector<int64_t> row_end_byte;
  std::vector<int32_t> col_end_byte;
  // Both modes; block mode has one extra closing entry (Height / Width).
  std::vector<int32_t> row_start;
  std::vector<int32_t> col_start;
  std::vector<int64_t> row_start_byte;  // box
  std::vector<int32_t> col_start_byte;  // box
  // Box mode, zero-filled: (rows - 1) x out_stride x band_height bytes, and
  // band_pitch x image_height bytes.
  std::vector<uint8_t> row_band_buffer;
  std::vector<uint8_t> col_band_buffer;
  std::vector<filtersettings> tasks;  // rows x cols task copies
  int32_t processors = 1;             // the most tasks the division may use
  filtersettings* settings = nullptr; // borrowed
  bool box_filtering = false;
  task_division division;             // what the fields above were filled from

 private:
  void Init_Filter();
  void InitBuffers();
  filtersettings& CopyTask(std::size_t slot, int32_t task_index);
};

// The rectangles of each phase (ncore/division.h), in task order (slot k of
// the phase's list runs on the task copy the matching Init_ operation
// prepares).
std::vector<task_rect> box_row_rects(const MultiThreadTaskVariables& d);
std::vector<task_rect> box_column_rects(const MultiThreadTaskVariables& d);
std::vector<task_rect> box_matrix_rects(const MultiThreadTaskVariables& d);
std::vector<task_rect> block_matrix_rects(const MultiThreadTaskVariables& d);

}  // namespace FilterSpace
