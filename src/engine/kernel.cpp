#include "engine/kernel.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/progress.h"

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

bool abort_requested(const filtersettings& f) {
  // A flag only: nothing else is published with it.
  return f.KillSignal != nullptr &&
         std::atomic_ref<int32_t>(*f.KillSignal).load(std::memory_order_relaxed) != 0;
}

}  // namespace

bool FilterCore(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                Semaphore* updater) {
  if (f == nullptr || f->InData == nullptr) return false;
  if (f->Width < 1 || f->Height < 1 || f->SubPass < 0 || f->SubPass > 7) return false;

  const uint8_t object = ObjectMasks[static_cast<size_t>(f->SubPass)];
  const uint8_t dont_care = DontCareMasks[static_cast<size_t>(f->SubPass)];

  const int32_t x0 = std::clamp(sx, 0, f->Width - 1);
  const int32_t y0 = std::clamp(sy, 0, f->Height - 1);
  const int32_t w = sw < 1 ? f->Width - x0 : std::min(sw, f->Width - x0);
  const int32_t h = sh < 1 ? f->Height - y0 : std::min(sh, f->Height - y0);
  const size_t row_bytes = static_cast<size_t>(w) / 8 + (w % 8 != 0 ? 1 : 0);

  auto input_row = [&](int32_t y) {
    return f->InData + static_cast<ptrdiff_t>(y) * f->InStride + x0 / 8;
  };
  auto output_row = [&](int32_t r) { return f->OutData + static_cast<ptrdiff_t>(r) * f->OutStride; };

  int64_t deleted = 0;
  int32_t r = 0;
  while (r < h) {
    const int32_t y = y0 + r;
    uint8_t* out = output_row(r);
    std::memcpy(out, input_row(y), row_bytes);
    for (int32_t i = 0; i < w; ++i) {
      const int32_t x = x0 + i;
      if (background(*f, x, y) != 0) continue;
      if (static_cast<uint8_t>((neighbours(*f, x, y) ^ object) | dont_care) == 0xFF) {
        out[i / 8] = static_cast<uint8_t>(out[i / 8] | (0x80u >> (i % 8)));
        ++deleted;
      }
    }
    update_filter_status(f, w, updater);
    ++r;
    if (abort_requested(*f)) break;
  }
  // Rows left after an abort keep their input pixels, so no output row is stale.
  for (; r < h; ++r) std::memcpy(output_row(r), input_row(y0 + r), row_bytes);

  if (f->ChangeCounters != nullptr) {
    // Saturates rather than overflows on huge images; callers only need to
    // know whether anything was deleted.
    int32_t& slot = f->ChangeCounters[f->TaskIndex];
    slot = static_cast<int32_t>(std::min<int64_t>(slot + deleted, INT32_MAX));
  }
  return true;
}

}  // namespace FilterSpace
