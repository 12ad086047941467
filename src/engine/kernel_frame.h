// What every kernel call does around its own inner loop, written once:
// checking the record and clipping the rectangle, processing it in bands of
// rows, reporting progress, reading the abort cell, giving the rows an abort
// leaves out their input bytes, and adding the deletions with saturation.
// A kernel supplies only how tall its bands are and how a band is evaluated.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/filtersettings.h"
#include "engine/progress.h"
#include "util/bit_count.h"

namespace FilterSpace {

// A kernel call's rectangle, clipped into the image.
struct kernel_rect {
  int32_t x0 = 0;  // left pixel
  int32_t y0 = 0;  // top row
  int32_t w = 0;   // pixels across, at least 1
  int32_t h = 0;   // rows, at least 1
  // Bytes of a rectangle row from the byte that holds x0.
  size_t row_bytes() const { return static_cast<size_t>(w) / 8 + (w % 8 != 0 ? 1 : 0); }
};

// False for a null record, a null InData, a width or height below 1 or a
// sub-pass outside 0..7: the kernel must touch nothing then. Otherwise sx, sy
// are clipped into the image and sw or sh below 1 reach the right or bottom
// edge.
inline bool clip_kernel_rect(const filtersettings* f, int32_t sx, int32_t sy, int32_t sw,
                             int32_t sh, kernel_rect& r) {
  if (f == nullptr || f->InData == nullptr) return false;
  if (f->Width < 1 || f->Height < 1 || f->SubPass < 0 || f->SubPass > 7) return false;
  r.x0 = std::clamp(sx, 0, f->Width - 1);
  r.y0 = std::clamp(sy, 0, f->Height - 1);
  r.w = sw < 1 ? f->Width - r.x0 : std::min(sw, f->Width - r.x0);
  r.h = sh < 1 ? f->Height - r.y0 : std::min(sh, f->Height - r.y0);
  return true;
}

// Adds a call's deletions to its slot of ChangeCounters, if any. Saturates
// rather than overflows on huge images: callers only need to know whether
// anything was deleted.
inline void add_deletions(filtersettings& f, int64_t deleted) {
  if (f.ChangeCounters == nullptr) return;
  int32_t& slot = f.ChangeCounters[f.TaskIndex];
  slot = static_cast<int32_t>(std::min<int64_t>(slot + deleted, INT32_MAX));
}

// Pixels deleted in an output row: the bits it has set that its input has not.
inline int64_t count_deleted(const uint8_t* in, const uint8_t* out, size_t bytes) {
  return count_differing_bits(in, out, bytes);
}

inline const uint8_t* kernel_in_row(const filtersettings& f, const kernel_rect& r, int32_t y) {
  return f.InData + static_cast<ptrdiff_t>(y) * f.InStride + r.x0 / 8;
}

inline uint8_t* kernel_out_row(const filtersettings& f, int32_t row) {
  return f.OutData + static_cast<ptrdiff_t>(row) * f.OutStride;
}

// Runs a kernel over the clipped rectangle `r` in bands. `band_rows(y, left)`
// says how many rows (1 to `left`) the band at image row y takes;
// `evaluate(y, rows, out)` writes the band's output rows from `out` (one
// OutStride apart) and returns its deletions; `stopped()` is called once
// when the abort cell cut the rectangle short.
//
// After each band the rows are reported (together, unless a shared
// semaphore batches the reports: then row by row, as if done one by one),
// and the abort cell is read after each report. With the abort already
// raised only the first row is processed. Only the rows done count; the
// rows left out get their input bytes, so the output never holds stale
// pixels.
template <typename BandRows, typename Evaluate, typename Stopped>
void run_kernel_frame(filtersettings& f, const kernel_rect& r, Semaphore* updater,
                      BandRows band_rows, Evaluate evaluate, Stopped stopped) {
  const size_t bytes = r.row_bytes();
  int64_t deleted = 0;
  int32_t i = 0;  // rectangle rows done
  while (i < r.h) {
    const int32_t y = r.y0 + i;
    const int32_t rows = i == 0 && abort_requested(f) ? 1 : band_rows(y, r.h - i);
    const int64_t band_deleted = evaluate(y, rows, kernel_out_row(f, i));
    bool stop = false;
    int32_t done = 0;
    if (updater == nullptr && int64_t{r.w} * rows <= INT32_MAX) {
      update_filter_status(&f, r.w * rows, nullptr);
      done = rows;
      stop = abort_requested(f);
    }
    while (done < rows && !stop) {
      update_filter_status(&f, r.w, updater);
      ++done;
      stop = abort_requested(f);
    }
    i += done;
    if (!stop) {
      deleted += band_deleted;
      continue;
    }
    for (int32_t k = 0; k < done; ++k)
      deleted += count_deleted(kernel_in_row(f, r, y + k), kernel_out_row(f, i - done + k), bytes);
    stopped();
    for (; i < r.h; ++i) std::memcpy(kernel_out_row(f, i), kernel_in_row(f, r, r.y0 + i), bytes);
  }
  add_deletions(f, deleted);
}

}  // namespace FilterSpace
