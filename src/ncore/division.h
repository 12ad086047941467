// The division of one sub-pass into rectangles for several cores: a pure
// function of a few integers, so that it can be worked out and checked on
// its own, for any processor count on any machine.
//
// Box mode: blocks separated by row bands (`band` rows, full width) and
// column bands (whole alignment units, full height). Block mode: blocks
// that tile the image without gaps. A candidate division whose blocks would
// be narrower than one alignment unit or lower than one row is never
// chosen: to the kernel such a rectangle would run to the image edge and
// overlap its neighbours. When no candidate is left the division is one
// block covering the whole image.
#pragma once

#include <cstdint>
#include <vector>

namespace FilterSpace {

struct division_params {
  int32_t width = 0;           // pixels, at least 1
  int32_t height = 0;          // rows, at least 1
  int32_t band = 1;            // band thickness (ExecutionSize), at least 1
  int32_t in_pixel_size = 1;   // bits per input pixel, at least 1
  int32_t out_pixel_size = 1;  // bits per output pixel, at least 1
  int32_t processors = 1;      // the most tasks the division may use, at least 1
  bool box = false;
};

// The division's shape. Block mode fills only the block fields, and its
// row_start / col_start have one extra closing entry (height / width).
struct task_division {
  bool box = false;
  int32_t image_width = 0;
  int32_t image_height = 0;
  int32_t rows = 1;             // block rows
  int32_t cols = 1;             // block columns
  int32_t block_width = 0;      // every block column but the last, in pixels
  int32_t block_height = 0;     // every block row but the last, in rows
  int32_t align_unit = 0;       // in pixels; every block and band starts on one
  int32_t align_out_bytes = 0;  // output bytes per alignment unit
  int32_t block_out_bytes = 0;  // block_width in output bytes
  int32_t band_width = 0;       // box: column band width in pixels
  int32_t band_height = 0;      // box: row band height in rows
  int32_t band_bytes = 0;       // box: column band width in output bytes
  int32_t band_pitch = 0;       // box: bytes per row of all column bands side by side
  std::vector<int32_t> row_start, row_end;            // row_end: box
  std::vector<int32_t> col_start, col_end;            // col_end: box
  std::vector<int32_t> col_start_byte, col_end_byte;  // box, in output bytes
};

task_division divide_image(const division_params& p);

// Part k (0 <= k < parts) of `count` rows (or bands) split into `parts`
// consecutive parts whose sizes differ by at most one: rows begin .. end - 1.
struct row_range {
  int32_t begin = 0;
  int32_t end = 0;
  friend bool operator==(const row_range&, const row_range&) = default;
};
constexpr row_range split_rows(int32_t count, int32_t parts, int32_t k) {
  return {static_cast<int32_t>(int64_t{count} * k / parts),
          static_cast<int32_t>(int64_t{count} * (k + 1) / parts)};
}

// The rectangle a task runs on, in image coordinates.
struct task_rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  friend bool operator==(const task_rect&, const task_rect&) = default;
};

// The rectangles of each phase, in task order: box mode's row bands, column
// bands and blocks (row by row), and block mode's blocks. A phase that is
// not the division's mode has none.
std::vector<task_rect> box_row_rects(const task_division& d);
std::vector<task_rect> box_column_rects(const task_division& d);
std::vector<task_rect> box_matrix_rects(const task_division& d);
std::vector<task_rect> block_matrix_rects(const task_division& d);

}  // namespace FilterSpace
