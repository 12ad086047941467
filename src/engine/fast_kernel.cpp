#include "engine/fast_kernel.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/kernel.h"
#include "engine/kernels.h"
#include "plugin/image_filter.h"

namespace FilterSpace::fast {

namespace {

// Rows evaluated together when no tile map sets the bands: enough for the
// vector kernel to reuse each row's words for three output rows.
constexpr int32_t kBandRows = 16;

template <int P>
int32_t portable_band(const Band& b, int32_t k0, int32_t k1) {
  int32_t total = 0;
  for (int32_t r = 0; r < b.rows; ++r) {
    const RowArgs a = row_args(b, r);
    int32_t deleted = 0;
    int32_t k = k0;
    for (; k < k1 && !word_is_inside(a, k); ++k) deleted += word_any<P>(a, k);
    for (; k < k1 && word_is_inside(a, k); ++k) deleted += word_inside<P>(a, k);
    for (; k < k1; ++k) deleted += word_any<P>(a, k);
    total += deleted;
  }
  return total;
}

bool aborted(const filtersettings* f) {
  return f->KillSignal != nullptr &&
         std::atomic_ref<int32_t>(*f->KillSignal).load(std::memory_order_relaxed) != 0;
}

// The words of a rectangle row that fall into tile column tx: those whose
// first pixel lies in it. The last may reach into tile column tx + 1.
struct Chunk {
  int32_t k0, k1;
  bool reaches_next;
};

Chunk chunk_of(int32_t tx, int32_t x0, int32_t w) {
  const auto first_word_from = [x0](int32_t px) {
    return px <= x0 ? 0 : (px - x0 + 63) / 64;
  };
  const int32_t words = (w + 63) / 64;
  const int32_t k0 = std::min(words, first_word_from(tx * TileMap::kTileWidth));
  const int32_t k1 = std::min(words, first_word_from((tx + 1) * TileMap::kTileWidth));
  const int32_t end = std::min(x0 + 64 * k1, x0 + w);  // one past the chunk's last pixel
  return {k0, k1, k1 > k0 && end > (tx + 1) * TileMap::kTileWidth};
}

// One band with a tile map: only the chunks whose tiles are active are
// evaluated; the others keep what the output holds, or get their input
// bytes when the output is not one of the run's image buffers.
int32_t run_band_with_tiles(const Band& band, BandFunction evaluate, TileMap& tiles, bool copy) {
  int32_t deleted = 0;
  const filtersettings& f = *band.f;
  const int32_t ty = band.y / TileMap::kTileRows;
  const int32_t first = band.x0 / TileMap::kTileWidth;
  const int32_t last = (band.x0 + band.w - 1) / TileMap::kTileWidth;
  const int32_t out_bytes = (band.w + 7) / 8;
  for (int32_t tx = first; tx <= last; ++tx) {
    const Chunk c = chunk_of(tx, band.x0, band.w);
    if (c.k1 <= c.k0) continue;
    const bool next = c.reaches_next && tx + 1 < tiles.columns();
    if (tiles.active(tx, ty) || (next && tiles.active(tx + 1, ty))) {
      const int32_t changed = evaluate(band, c.k0, c.k1);
      deleted += changed;
      if (changed > 0) {
        tiles.mark_changed(tx, ty);
        if (next) tiles.mark_changed(tx + 1, ty);
      }
    } else if (copy) {
      const int32_t b0 = 8 * c.k0, b1 = std::min(out_bytes, 8 * c.k1);
      for (int32_t r = 0; r < band.rows; ++r)
        std::memcpy(band.out + static_cast<intptr_t>(r) * f.OutStride + b0,
                    f.InData + static_cast<intptr_t>(band.y + r) * f.InStride + band.x0 / 8 + b0,
                    b1 - b0);
    }
  }
  return deleted;
}

int64_t count_deleted(const uint8_t* in, const uint8_t* out, int32_t bytes) {
  int64_t n = 0;
  for (int32_t i = 0; i < bytes; ++i) n += __builtin_popcount(static_cast<uint8_t>(in[i] ^ out[i]));
  return n;
}

}  // namespace

const BandFunction kPortableBands[8] = {portable_band<0>, portable_band<1>, portable_band<2>,
                                        portable_band<3>, portable_band<4>, portable_band<5>,
                                        portable_band<6>, portable_band<7>};

bool run_bands(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
               Semaphore* updater, const BandFunction* bands) {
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
  const int32_t w = sw < 1 ? width - x0 : std::min(sw, width - x0);
  const int32_t h = sh < 1 ? height - y0 : std::min(sh, height - y0);

  const BandFunction evaluate = bands[f->SubPass];
  const int32_t words = (w + 63) / 64;
  const int32_t copy_bytes = (w + 7) / 8;
  const auto in_row = [f, x0](int32_t y) {
    return f->InData + static_cast<intptr_t>(y) * f->InStride + x0 / 8;
  };
  const auto out_row = [f](int32_t r) {
    return f->OutData + static_cast<intptr_t>(r) * f->OutStride;
  };

  // Skipping is exact only while the buffers follow the map's history; once
  // the host asks to stop, every call evaluates its whole rectangle.
  TileMap* tiles = f->Tiles;
  if (tiles != nullptr && (!tiles->enabled() || aborted(f))) {
    tiles->disable();
    tiles = nullptr;
  }
  const bool copy_skipped = tiles != nullptr && !tiles->persistent(f->OutData);

  int64_t deleted = 0;
  int32_t r = 0;
  while (r < h) {
    // Bands follow the tile rows of the image when there is a map.
    const int32_t y = y0 + r;
    const int32_t rows = tiles != nullptr
                             ? std::min(h - r, TileMap::kTileRows - y % TileMap::kTileRows)
                             : std::min(h - r, kBandRows);
    const Band band{f, y, rows, out_row(r), x0, w};
    const int32_t band_deleted = tiles != nullptr
                                     ? run_band_with_tiles(band, evaluate, *tiles, copy_skipped)
                                     : evaluate(band, 0, words);
    // Progress and abort row by row, as if the rows had been done one by one.
    bool stop = false;
    int32_t done = 0;
    while (done < rows && !stop) {
      ImageFilterBase::UpdateFilterStatus(f, w, updater);
      ++done;
      stop = aborted(f);
    }
    r += done;
    if (!stop) {
      deleted += band_deleted;
    } else {
      // Only the rows done count: their deletions are the bits the output
      // has set that the input has not.
      for (int32_t i = 0; i < done; ++i)
        deleted += count_deleted(in_row(y + i), out_row(r - done + i), copy_bytes);
      if (f->Tiles != nullptr) f->Tiles->disable();
      // The rows left out keep their input, so the output stays a whole image.
      for (; r < h; ++r) std::memcpy(out_row(r), in_row(y0 + r), copy_bytes);
    }
  }
  if (f->ChangeCounters != nullptr)
    f->ChangeCounters[f->TaskIndex] += static_cast<int32_t>(deleted);
  return true;
}

}  // namespace FilterSpace::fast
