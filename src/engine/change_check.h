// The check whether a thinning iteration would change anything (kernels.h:
// ChangeCheck) for each kernel: one read-only pass over the image that
// evaluates all eight elements per pixel and stops at the first match,
// instead of eight sub-passes that would only confirm that nothing changes.
// Internal to the engine; the registry is the public face.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/filtersettings.h"

namespace FilterSpace {

// The image rows y0 .. y1 - 1 that a check of rows y .. y + rows - 1
// covers. False when there are none or the record does not describe an
// image that can be read (no data, no pixels, rows longer than the stride).
inline bool clip_check_rows(const filtersettings* f, int32_t y, int32_t rows, int32_t& y0,
                            int32_t& y1) {
  if (f == nullptr || f->InData == nullptr || f->Width < 1 || f->Height < 1) return false;
  if (f->InStride < (int64_t{f->Width} + 7) / 8) return false;
  if (rows < 1 || y < 0 || y >= f->Height) return false;
  y0 = y;
  y1 = static_cast<int32_t>(std::min<int64_t>(f->Height, int64_t{y} + rows));
  return true;
}

// The reference kernel's check, pixel by pixel (kernel.cpp).
bool reference_changes(const filtersettings* f, int32_t y, int32_t rows);

namespace fast {

// Evaluates words k0 .. k1 - 1 (word k holds pixels 64k .. 64k + 63; the
// last may be partial) of image rows y .. y + rows - 1, all inside the
// image; true when an element matches an object pixel there. It may look
// at more words than asked: that only checks more.
using CheckBand = bool (*)(const filtersettings& f, int32_t y, int32_t rows, int32_t k0,
                           int32_t k1);

// A whole check (ChangeCheck) in bands of rows, each band's words handed
// to `band`; with an enabled map only the words of tiles active at f->Step.
// Returns as soon as a band finds a match.
bool run_check(const filtersettings* f, int32_t y, int32_t rows, CheckBand band);

// One 64-bit word at a time, any words.
bool portable_check_band(const filtersettings& f, int32_t y, int32_t rows, int32_t k0, int32_t k1);
// Four words at a time (AVX2 only); images narrower than four words and
// the partial last word go to the portable one.
bool avx2_check_band(const filtersettings& f, int32_t y, int32_t rows, int32_t k0, int32_t k1);

// The checks of the registry's word-parallel kernels, each only called
// where its kernel is supported.
bool portable64_changes(const filtersettings* f, int32_t y, int32_t rows);
bool avx2_changes(const filtersettings* f, int32_t y, int32_t rows);
bool avx512_changes(const filtersettings* f, int32_t y, int32_t rows);  // change_check_avx512.cpp

}  // namespace fast
}  // namespace FilterSpace
