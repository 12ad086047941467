#include "ncore/division.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>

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

void divide_box(const division_params& p, task_division& d) {
  const int64_t W = p.width, H = p.height, E = p.band, P = p.processors;
  const int64_t A = std::lcm(byte_factor(p.in_pixel_size, p.in_pixel_size),
                             byte_factor(p.out_pixel_size, p.out_pixel_size));
  d.align_unit = narrow(A);
  d.align_out_bytes = narrow((A * p.out_pixel_size) >> 3);

  const int64_t m = (E + A - 1) / A;  // band width in alignment units
  const int64_t U = W / A;            // whole alignment units across the image

  // Fewest pixels per block plus band thickness.
  const auto [C, R] = choose_division(P, [&](int64_t c, int64_t r) -> int64_t {
    const int64_t units = (U - (c - 1) * m) / c;
    const int64_t height = (H - (r - 1) * E) / r;
    if (units < 1 || height < 1) return -1;
    return units * height * A + (c - 1) * m + (r - 1) * E;
  });
  d.cols = narrow(C);
  d.rows = narrow(R);

  const int64_t units = (U - (C - 1) * m) / C;
  d.block_width = narrow(units * A);
  d.block_out_bytes = narrow(units * d.align_out_bytes);
  d.block_height = narrow((H - (R - 1) * E) / R);

  d.band_width = narrow(m * A);
  d.band_height = p.band;
  d.band_bytes = narrow(m * d.align_out_bytes);
  d.band_pitch = narrow((C - 1) * d.band_bytes);

  d.row_end.assign(size_t(R), 0);
  d.col_end.assign(size_t(C), 0);
  d.col_end_byte.assign(size_t(C), 0);
  d.row_start.assign(size_t(R), 0);
  d.col_start.assign(size_t(C), 0);
  d.col_start_byte.assign(size_t(C), 0);

  d.col_end[size_t(C - 1)] = d.image_width;
  d.row_end[size_t(R - 1)] = d.image_height;
  for (int64_t i = 0; i + 1 < C; ++i) {
    d.col_end[size_t(i)] = narrow(i * d.band_width + (i + 1) * int64_t(d.block_width));
    d.col_end_byte[size_t(i)] = byte_of(d.col_end[size_t(i)], p.out_pixel_size);
  }
  for (int64_t j = 0; j + 1 < R; ++j)
    d.row_end[size_t(j)] = narrow((j + 1) * int64_t(d.block_height) + j * d.band_height);
  for (int64_t i = 0; i < C; ++i) {
    d.col_start[size_t(i)] = narrow(i * (int64_t(d.block_width) + d.band_width));
    d.col_start_byte[size_t(i)] = byte_of(d.col_start[size_t(i)], p.out_pixel_size);
  }
  for (int64_t j = 0; j < R; ++j)
    d.row_start[size_t(j)] = narrow(j * (int64_t(d.block_height) + d.band_height));
}

void divide_block(const division_params& p, task_division& d) {
  const int64_t W = p.width, H = p.height, E = p.band, P = p.processors;
  // The alignment unit is a multiple of E here, so blocks start on whole
  // groups of E pixels as well as on whole bytes.
  const int64_t A = std::lcm(byte_factor(E * p.in_pixel_size, p.in_pixel_size),
                             byte_factor(E * p.out_pixel_size, p.out_pixel_size));
  d.align_unit = narrow(A);
  d.align_out_bytes = narrow((A * p.out_pixel_size) >> 3);

  const int64_t U = W / A;
  const int64_t V = H / E;  // whole groups of E rows

  // Fewest alignment units times row groups per block.
  const auto [C, R] = choose_division(P, [&](int64_t c, int64_t r) -> int64_t {
    if (U / c < 1 || V / r < 1) return -1;
    return (V / r) * (U / c);
  });
  d.cols = narrow(C);
  d.rows = narrow(R);

  d.block_width = narrow((U / C) * A);
  d.block_height = narrow((V / R) * E);
  d.block_out_bytes = narrow((U / C) * d.align_out_bytes);

  d.col_start.assign(size_t(C + 1), 0);
  d.row_start.assign(size_t(R + 1), 0);
  for (int64_t i = 0; i < C; ++i) d.col_start[size_t(i)] = narrow(i * d.block_width);
  d.col_start[size_t(C)] = d.image_width;
  for (int64_t j = 0; j < R; ++j) d.row_start[size_t(j)] = narrow(j * d.block_height);
  d.row_start[size_t(R)] = d.image_height;
}

}  // namespace

task_division divide_image(const division_params& p) {
  task_division d;
  d.box = p.box;
  d.image_width = p.width;
  d.image_height = p.height;
  if (p.box)
    divide_box(p, d);
  else
    divide_block(p, d);
  return d;
}

std::vector<task_rect> box_row_rects(const task_division& d) {
  std::vector<task_rect> r;
  if (!d.box) return r;
  for (int32_t j = 0; j + 1 < d.rows; ++j)
    r.push_back({0, d.row_end[size_t(j)], d.image_width, d.band_height});
  return r;
}

std::vector<task_rect> box_column_rects(const task_division& d) {
  std::vector<task_rect> r;
  if (!d.box) return r;
  for (int32_t i = 0; i + 1 < d.cols; ++i)
    r.push_back({d.col_end[size_t(i)], 0, d.band_width, d.image_height});
  return r;
}

std::vector<task_rect> box_matrix_rects(const task_division& d) {
  std::vector<task_rect> r;
  if (!d.box) return r;
  for (int32_t j = 0; j < d.rows; ++j)
    for (int32_t i = 0; i < d.cols; ++i)
      r.push_back({d.col_start[size_t(i)], d.row_start[size_t(j)],
                   d.col_end[size_t(i)] - d.col_start[size_t(i)],
                   d.row_end[size_t(j)] - d.row_start[size_t(j)]});
  return r;
}

std::vector<task_rect> block_matrix_rects(const task_division& d) {
  std::vector<task_rect> r;
  if (d.box) return r;
  for (int32_t j = 0; j < d.rows; ++j)
    for (int32_t i = 0; i < d.cols; ++i)
      r.push_back({d.col_start[size_t(i)], d.row_start[size_t(j)],
                   d.col_start[size_t(i) + 1] - d.col_start[size_t(i)],
                   d.row_start[size_t(j) + 1] - d.row_start[size_t(j)]});
  return r;
}

}  // namespace FilterSpace
