#include "engine/fast_kernel.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/kernel.h"
#include "plugin/image_filter.h"

namespace FilterSpace::fast {

namespace {

template <int P>
int32_t portable_row(const RowArgs& a, int32_t k0, int32_t k1) {
  int32_t deleted = 0;
  for (int32_t k = k0; k < k1; ++k) deleted += word_any<P>(a, k);
  return deleted;
}

bool aborted(const filtersettings* f) {
  return f->KillSignal != nullptr && std::atomic_ref<int32_t>(*f->KillSignal).load() != 0;
}

}  // namespace

const RowFunction kPortableRows[8] = {portable_row<0>, portable_row<1>, portable_row<2>,
                                      portable_row<3>, portable_row<4>, portable_row<5>,
                                      portable_row<6>, portable_row<7>};

bool run_rows(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
              Semaphore* updater, const RowFunction* rows) {
  // The word layout needs a left edge on a whole byte; anything unusual goes
  // to the reference, which defines the behaviour.
  if (f == nullptr || f->InData == nullptr || f->Width < 1 || f->Height < 1 || f->SubPass < 0 ||
      f->SubPass > 7)
    return FilterCore(f, sx, sy, sw, sh, updater);
  const int32_t width = f->Width;
  const int32_t height = f->Height;
  const int32_t x0 = std::clamp(sx, 0, width - 1);
  const int32_t y0 = std::clamp(sy, 0, height - 1);
  if (x0 % 8 != 0) return FilterCore(f, sx, sy, sw, sh, updater);
  if (sw < 1) sw = width - x0;
  if (sh < 1) sh = height - y0;
  const int32_t w = std::min(sw, width - x0);
  const int32_t h = std::min(sh, height - y0);

  const RowFunction row = rows[f->SubPass];
  const int32_t words = (w + 63) / 64;
  const int32_t copy_bytes = (w + 7) / 8;
  const auto in_row = [f](int32_t y) {
    return f->InData + static_cast<intptr_t>(y) * f->InStride;
  };
  const auto out_row = [f](int32_t r) {
    return f->OutData + static_cast<intptr_t>(r) * f->OutStride;
  };

  int64_t deleted = 0;
  for (int32_t r = 0; r < h; ++r) {
    const int32_t y = y0 + r;
    RowArgs a{y > 0 ? in_row(y - 1) : nullptr, in_row(y), y + 1 < height ? in_row(y + 1) : nullptr,
              out_row(r), width, x0, w};
    deleted += row(a, 0, words);
    ImageFilterBase::UpdateFilterStatus(f, w, updater);
    if (aborted(f)) {
      // The rows left out keep their input, so the output stays a whole image.
      for (int32_t rest = r + 1; rest < h; ++rest)
        std::memcpy(out_row(rest), in_row(y0 + rest) + x0 / 8, copy_bytes);
      break;
    }
  }
  if (f->ChangeCounters != nullptr) f->ChangeCounters[f->TaskIndex] += static_cast<int32_t>(deleted);
  return true;
}

}  // namespace FilterSpace::fast
