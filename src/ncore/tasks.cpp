#include "ncore/tasks.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numeric>

#include "util/processors.h"

namespace FilterSpace {

namespace {

// Fields are 32-bit; the arithmetic behind them is 64-bit so that no
// intermediate product overflows. Values that cannot fit only arise in the
// one-block fallback, where they are never used for an address.
int32_t narrow(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()));
}

// How many pixels of `bits_per_pixel` (starting from `start` bits) make a
// whole number of bytes: double until the bit count is a multiple of 8.
int64_t byte_factor(int64_t start, int64_t bits_per_pixel) {
  int64_t bits = start;
  while (bits % 8 != 0) bits *= 2;
  return bits / bits_per_pixel;
}

// The cost search of both modes: column counts from P down to 1, with
// P / c rows each; `cost(c, r)` answers -1 for a division whose blocks
// would be narrower than one alignment unit or lower than one row (they
// would overlap their neighbours). The first candidate is kept unless a
// later one is strictly cheaper, so ties go to more columns. With no
// candidate left the division is one block.
struct division_shape {
  int64_t cols = 1;
  int64_t rows = 1;
};

template <typename Cost>
division_shape choose_division(int64_t P, Cost cost) {
  division_shape best;
  int64_t best_cost = -1;
  for (int64_t c = P; c >= 1; --c) {
    const int64_t k = cost(c, P / c);
    if (k < 0) continue;
    if (best_cost < 0 || k < best_cost) {
      best_cost = k;
      best = {c, P / c};
    }
  }
  return best;
}

// Byte of pixel x in an output row; exact for x on an alignment unit.
int32_t byte_of(int64_t x, int32_t bits_per_pixel) { return narrow((x * bits_per_pixel) >> 3); }

}  // namespace

MultiThreadTaskVariables::MultiThreadTaskVariables(filtersettings* f, bool _box_filtering)
    : settings(f), box_filtering(_box_filtering) {
  const int64_t pixels = int64_t(f->Width) * int64_t(f->Height);
  processors = narrow(std::min<int64_t>(processor_count(), pixels / 10000));
  image_width = f->Width;
  image_height = f->Height;
  out_stride = f->OutStride;
  in_data = f->InData;
  Init_Filter();
}

int32_t MultiThreadTaskVariables::CalculateLKKT(int32_t a, int32_t b) {
  return narrow(std::lcm(int64_t(a), int64_t(b)));
}

void MultiThreadTaskVariables::Init_Filter() {
  if (box_filtering)
    InitBox();
  else
    InitBlock();
}

void MultiThreadTaskVariables::InitBox() {
  const filtersettings& f = *settings;
  const int64_t W = image_width, H = image_height, E = f.ExecutionSize, P = processors;
  execution_size = f.ExecutionSize;

  const int64_t A = std::lcm(byte_factor(f.InPixelSize, f.InPixelSize),
                             byte_factor(f.OutPixelSize, f.OutPixelSize));
  align_unit = narrow(A);
  align_in_bytes = narrow((A * f.InPixelSize) >> 3);
  align_out_bytes = narrow((A * f.OutPixelSize) >> 3);

  const int64_t m = (E + A - 1) / A;  // band width in alignment units
  const int64_t U = W / A;            // whole alignment units across the image

  // Fewest pixels per block plus band thickness.
  const auto [C, R] = choose_division(P, [&](int64_t c, int64_t r) -> int64_t {
    const int64_t units = (U - (c - 1) * m) / c;
    const int64_t height = (H - (r - 1) * E) / r;
    if (units < 1 || height < 1) return -1;
    return units * height * A + (c - 1) * m + (r - 1) * E;
  });
  cols = narrow(C);
  rows = narrow(R);
  tasks.assign(size_t(R * C), filtersettings{});

  const int64_t units = (U - (C - 1) * m) / C;
  block_width = narrow(units * A);
  block_in_bytes = narrow(units * align_in_bytes);
  block_out_bytes = narrow(units * align_out_bytes);
  block_height = narrow((H - (R - 1) * E) / R);

  band_width = narrow(m * A);
  band_height = execution_size;
  band_bytes = narrow(m * align_out_bytes);
  band_pitch = narrow((C - 1) * band_bytes);

  // Cleared, so bytes the kernel leaves alone (row padding) are defined.
  col_band_buffer.assign(size_t(band_pitch) * size_t(H), 0);
  row_band_buffer.assign(size_t(R - 1) * size_t(out_stride) * size_t(E), 0);

  row_end.assign(size_t(R), 0);
  col_end.assign(size_t(C), 0);
  row_end_byte.assign(size_t(R), 0);
  col_end_byte.assign(size_t(C), 0);
  row_start.assign(size_t(R), 0);
  col_start.assign(size_t(C), 0);
  row_start_byte.assign(size_t(R), 0);
  col_start_byte.assign(size_t(C), 0);

  col_end[size_t(C - 1)] = image_width;
  row_end[size_t(R - 1)] = image_height;
  for (int64_t i = 0; i + 1 < C; ++i) {
    col_end[size_t(i)] = narrow(i * band_width + (i + 1) * int64_t(block_width));
    col_end_byte[size_t(i)] = byte_of(col_end[size_t(i)], f.OutPixelSize);
  }
  for (int64_t j = 0; j + 1 < R; ++j) {
    row_end[size_t(j)] = narrow((j + 1) * int64_t(block_height) + j * band_height);
    row_end_byte[size_t(j)] = int64_t(row_end[size_t(j)]) * out_stride;
  }
  for (int64_t i = 0; i < C; ++i) {
    col_start[size_t(i)] = narrow(i * (int64_t(block_width) + band_width));
    col_start_byte[size_t(i)] = byte_of(col_start[size_t(i)], f.OutPixelSize);
  }
  for (int64_t j = 0; j < R; ++j) {
    row_start[size_t(j)] = narrow(j * (int64_t(block_height) + band_height));
    row_start_byte[size_t(j)] = int64_t(row_start[size_t(j)]) * out_stride;
  }
}

void MultiThreadTaskVariables::InitBlock() {
  const filtersettings& f = *settings;
  const int64_t W = image_width, H = image_height, E = f.ExecutionSize, P = processors;
  execution_size = f.ExecutionSize;

  // The alignment unit is a multiple of E here, so blocks start on whole
  // groups of E pixels as well as on whole bytes.
  const int64_t A = std::lcm(byte_factor(E * f.InPixelSize, f.InPixelSize),
                             byte_factor(E * f.OutPixelSize, f.OutPixelSize));
  align_unit = narrow(A);
  align_in_bytes = narrow((A * f.InPixelSize) >> 3);
  align_out_bytes = narrow((A * f.OutPixelSize) >> 3);

  const int64_t U = W / A;
  const int64_t V = H / E;  // whole groups of E rows

  // Fewest alignment units times row groups per block.
  const auto [C, R] = choose_division(P, [&](int64_t c, int64_t r) -> int64_t {
    if (U / c < 1 || V / r < 1) return -1;
    return (V / r) * (U / c);
  });
  cols = narrow(C);
  rows = narrow(R);

  block_width = narrow((U / C) * A);
  block_height = narrow((V / R) * E);
  block_in_bytes = narrow((U / C) * align_in_bytes);
  block_out_bytes = narrow((U / C) * align_out_bytes);

  tasks.assign(size_t(R * C), filtersettings{});
  col_start.assign(size_t(C + 1), 0);
  row_start.assign(size_t(R + 1), 0);
  for (int64_t i = 0; i < C; ++i) col_start[size_t(i)] = narrow(i * block_width);
  col_start[size_t(C)] = image_width;
  for (int64_t j = 0; j < R; ++j) row_start[size_t(j)] = narrow(j * block_height);
  row_start[size_t(R)] = image_height;
}

filtersettings& MultiThreadTaskVariables::CopyTask(size_t slot, int32_t task_index) {
  filtersettings& t = tasks[slot];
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
  std::vector<task_rect> r;
  for (int32_t j = 0; j + 1 < d.rows; ++j)
    r.push_back({0, d.row_end[size_t(j)], d.image_width, d.band_height});
  return r;
}

std::vector<task_rect> box_column_rects(const MultiThreadTaskVariables& d) {
  std::vector<task_rect> r;
  for (int32_t i = 0; i + 1 < d.cols; ++i)
    r.push_back({d.col_end[size_t(i)], 0, d.band_width, d.image_height});
  return r;
}

std::vector<task_rect> box_matrix_rects(const MultiThreadTaskVariables& d) {
  std::vector<task_rect> r;
  for (int32_t j = 0; j < d.rows; ++j)
    for (int32_t i = 0; i < d.cols; ++i)
      r.push_back({d.col_start[size_t(i)], d.row_start[size_t(j)],
                   d.col_end[size_t(i)] - d.col_start[size_t(i)],
                   d.row_end[size_t(j)] - d.row_start[size_t(j)]});
  return r;
}

std::vector<task_rect> block_matrix_rects(const MultiThreadTaskVariables& d) {
  std::vector<task_rect> r;
  for (int32_t j = 0; j < d.rows; ++j)
    for (int32_t i = 0; i < d.cols; ++i)
      r.push_back({d.col_start[size_t(i)], d.row_start[size_t(j)],
                   d.col_start[size_t(i) + 1] - d.col_start[size_t(i)],
                   d.row_start[size_t(j) + 1] - d.row_start[size_t(j)]});
  return r;
}

}  // namespace FilterSpace
