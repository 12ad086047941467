// Images for the benchmarks: random noise, thick shapes and text pages, in
// the plug-in's packed layout (bit 0 = object, leftmost pixel in the most
// significant bit), conversions to and from Leptonica's Pix, and a call that
// thins one.
#pragma once

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/host_tree.h"

namespace bench {

struct Packed {
  int32_t width = 0, height = 0, stride = 0;
  std::vector<uint8_t> bytes;

  Packed(int32_t w, int32_t h)
      : width(w), height(h), stride((w + 7) / 8), bytes(static_cast<size_t>(stride) * h, 0xFF) {}
  void set_object(int32_t x, int32_t y) {
    bytes[static_cast<size_t>(y) * stride + x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
  }
  bool object(int32_t x, int32_t y) const {
    return (bytes[static_cast<size_t>(y) * stride + x / 8] & (0x80 >> (x % 8))) == 0;
  }
};

// The marshalled tree of a call that thins `img` into `out` (made as large
// as the image) to convergence, with `cells`, on every core the process may
// use or on one; ready to run as often as wanted.
inline FilterSpace::marshalled_ptr converging_call(const Packed& img, std::vector<uint8_t>& out,
                                                   testsupport::host_cells& cells,
                                                   bool multi_core) {
  out.resize(img.bytes.size());
  testsupport::host_run run;
  run.input = {img.width, img.height, img.stride, img.bytes.data()};
  run.output = testsupport::host_image{img.width, img.height, img.stride, out.data()};
  run.processed = &cells.processed;
  run.total = &cells.total;
  run.abort = &cells.abort;
  run.ncore_enabled = multi_core ? 1 : 0;
  run.execution_size = 1;
  run.iterations_limit = 1000000;  // to convergence
  return testsupport::marshal(run);
}

inline Packed random_image(int32_t size, uint32_t seed = 42) {
  Packed img(size, size);
  std::mt19937 rng(seed);
  for (auto& b : img.bytes) b = static_cast<uint8_t>(rng());
  return img;
}

// Filled disks, squares and rings, one per 1024 x 1024 tile: a few hundred
// iterations to the skeleton, as with scanned solid regions.
inline Packed thick_shapes(int32_t size) {
  Packed img(size, size);
  const int32_t tile = 1024;
  for (int32_t ty = 0; ty * tile < size; ++ty)
    for (int32_t tx = 0; tx * tile < size; ++tx) {
      const int32_t cx = tx * tile + tile / 2, cy = ty * tile + tile / 2;
      const int32_t r = tile * 2 / 5;
      const int32_t kind = (tx + 2 * ty) % 3;
      for (int32_t y = std::max(0, cy - r); y < std::min(size, cy + r); ++y)
        for (int32_t x = std::max(0, cx - r); x < std::min(size, cx + r); ++x) {
          const int64_t d2 = int64_t(x - cx) * (x - cx) + int64_t(y - cy) * (y - cy);
          const bool in = kind == 0   ? d2 <= int64_t(r) * r
                          : kind == 1 ? true
                                      : d2 <= int64_t(r) * r && d2 >= int64_t(r / 2) * (r / 2);
          if (in) img.set_object(x, y);
        }
    }
  return img;
}

// One filled disc across most of the image: hundreds of iterations, each
// changing only a thin ring, so the sub-passes are short.
inline Packed thick_blob(int32_t size) {
  Packed img(size, size);
  const int64_t c = size / 2, r = size * 2 / 7;
  for (int32_t y = 0; y < size; ++y)
    for (int32_t x = 0; x < size; ++x)
      if ((x - c) * (x - c) + (y - c) * (y - c) <= r * r) img.set_object(x, y);
  return img;
}

// Lines one pixel wide across the whole image, two rows of background
// between them: nothing to delete, so a run is the one confirming
// iteration.
inline Packed already_thin(int32_t size) {
  Packed img(size, size);
  for (int32_t y = 0; y < size; y += 3)
    for (int32_t x = 0; x < size; ++x) img.set_object(x, y);
  return img;
}

// Leptonica keeps 1 = object in 32-bit words, leftmost pixel in the most
// significant bit of the word; ours is bytes with 0 = object.
inline Pix* to_pix(const Packed& img) {
  Pix* pix = pixCreate(img.width, img.height, 1);
  l_uint32* data = pixGetData(pix);
  const l_int32 wpl = pixGetWpl(pix);
  for (int32_t y = 0; y < img.height; ++y) {
    const uint8_t* row = img.bytes.data() + static_cast<size_t>(y) * img.stride;
    for (l_int32 j = 0; j < wpl; ++j) {
      l_uint32 word = 0;
      for (int32_t k = 0; k < 4; ++k) {
        const int32_t b = 4 * j + k;
        word = (word << 8) | (b < img.stride ? row[b] : 0xFF);
      }
      const int32_t first = 32 * j, inside = img.width - first;
      word = ~word;
      if (inside < 32) word &= ~(0xFFFFFFFFu >> inside);
      data[static_cast<size_t>(y) * wpl + j] = word;
    }
  }
  return pix;
}

inline Packed from_pix(Pix* pix) {
  Packed img(pixGetWidth(pix), pixGetHeight(pix));
  const l_uint32* data = pixGetData(pix);
  const l_int32 wpl = pixGetWpl(pix);
  for (int32_t y = 0; y < img.height; ++y) {
    uint8_t* row = img.bytes.data() + static_cast<size_t>(y) * img.stride;
    for (int32_t b = 0; b < img.stride; ++b) {
      const l_uint32 word = data[static_cast<size_t>(y) * wpl + b / 4];
      row[b] = static_cast<uint8_t>(~(word >> (24 - 8 * (b % 4))));
    }
  }
  return img;
}

// A page of running text in Leptonica's built-in bitmap font, set at 2048
// pixels and scaled up by whole factors for larger pages, so strokes get
// thicker as in a scan at higher resolution.
inline Packed text_page(int32_t size) {
  setMsgSeverity(L_SEVERITY_NONE);
  const int32_t factor = std::max(1, size / 2048);
  const int32_t base = size / factor;
  Pix* page = pixCreate(base, base, 1);
  L_BMF* font = bmfCreate(nullptr, 20);
  std::string words;
  const char* lorem =
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
      "incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud "
      "exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat. ";
  while (words.size() < static_cast<size_t>(base) * base / 400) words += lorem;
  l_int32 overflow = 0;
  pixSetTextblock(page, font, words.c_str(), 1, base / 20, base / 20, base - base / 10, 0,
                  &overflow);
  bmfDestroy(&font);
  Pix* scaled = factor > 1 ? pixExpandBinaryReplicate(page, factor, factor) : pixClone(page);
  pixDestroy(&page);
  Packed img(size, size);
  const Packed small = from_pix(scaled);
  pixDestroy(&scaled);
  for (int32_t y = 0; y < std::min(size, small.height); ++y)
    for (int32_t x = 0; x < std::min(size, small.width); ++x)
      if (small.object(x, y)) img.set_object(x, y);
  return img;
}

}  // namespace bench
