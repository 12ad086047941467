#include "engine/kernel.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/change_check.h"
#include "engine/kernel_frame.h"

namespace FilterSpace {

static_assert([] {
  for (size_t i = 0; i < 8; ++i)
    if ((ObjectMasks[i] & DontCareMasks[i]) != 0) return false;
  return true;
}(), "a neighbour cannot be both object and ignored");

namespace {

// 1 for background (or outside the image), 0 for object.
unsigned background(const filtersettings& f, int32_t x, int32_t y) {
  if (x < 0 || y < 0 || x >= f.Width || y >= f.Height) return 1;
  const uint8_t byte = f.InData[static_cast<ptrdiff_t>(y) * f.InStride + x / 8];
  return (byte >> (7 - x % 8)) & 1u;
}

uint8_t neighbours(const filtersettings& f, int32_t x, int32_t y) {
  return static_cast<uint8_t>(background(f, x - 1, y - 1) << 7 | background(f, x, y - 1) << 6 |
                              background(f, x + 1, y - 1) << 5 | background(f, x - 1, y) << 4 |
                              background(f, x + 1, y) << 3 | background(f, x - 1, y + 1) << 2 |
                              background(f, x, y + 1) << 1 | background(f, x + 1, y + 1));
}

}  // namespace

bool FilterCore(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                Semaphore* updater) {
  kernel_rect r;
  if (!clip_kernel_rect(f, sx, sy, sw, sh, r)) return false;

  const uint8_t object = ObjectMasks[static_cast<size_t>(f->SubPass)];
  const uint8_t dont_care = DontCareMasks[static_cast<size_t>(f->SubPass)];
  // One row at a time: each row is set up by a block copy of its input
  // bytes, then its deleted pixels are set to 1.
  const auto one_row = [](int32_t, int32_t) { return 1; };
  const auto evaluate = [&](int32_t y, int32_t, uint8_t* out) {
    std::memcpy(out, kernel_in_row(*f, r, y), r.row_bytes());
    int64_t deleted = 0;
    for (int32_t i = 0; i < r.w; ++i) {
      const int32_t x = r.x0 + i;
      if (background(*f, x, y) != 0) continue;
      if (static_cast<uint8_t>((neighbours(*f, x, y) ^ object) | dont_care) == 0xFF) {
        out[i / 8] = static_cast<uint8_t>(out[i / 8] | (0x80u >> (i % 8)));
        ++deleted;
      }
    }
    return deleted;
  };
  run_kernel_frame(*f, r, updater, one_row, evaluate, [] {});
  return true;
}

// Every object pixel of the rows against every element, in the kernel's
// own terms: the same neighbour byte and the same masks.
bool reference_changes(const filtersettings* f, int32_t y, int32_t rows) {
  int32_t y0, y1;
  if (!clip_check_rows(f, y, rows, y0, y1)) return false;
  for (int32_t yy = y0; yy < y1; ++yy)
    for (int32_t x = 0; x < f->Width; ++x) {
      if (background(*f, x, yy) != 0) continue;
      const uint8_t n = neighbours(*f, x, yy);
      for (size_t p = 0; p < 8; ++p)
        if (static_cast<uint8_t>((n ^ ObjectMasks[p]) | DontCareMasks[p]) == 0xFF) return true;
    }
  return false;
}

}  // namespace FilterSpace
