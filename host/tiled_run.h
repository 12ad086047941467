// Thinning an image too large for one call of the plug-in: in rounds over
// tiles, each tile thinned inside a window that adds a halo around it.
//
// A sub-pass decides a pixel from its 3 x 3 neighbourhood, and pixels
// outside the image are background, so after k iterations (8k sub-passes) a
// pixel depends only on the input within 8k pixels. A window of a tile and
// an 8k halo, thinned for k iterations by one call, is therefore exact in
// the tile (a call that stops early has reached its window's fixed point,
// which changes nothing). Thinning only removes pixels: a round that changes
// no tile leaves the image final, and a tile whose own and whose eight
// neighbours' pixels did not change in a round cannot change in the next one
// (changes travel one pixel a sub-pass, tiles are wider than the halo), so it
// is skipped. With a limit the rounds add up to exactly that many iterations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugin_host.h"

namespace thin {

// An image in the plug-in's convention (see bitmap) whose pixel count may
// pass one call's signed 32-bit fields; each side still fits them.
struct packed_image {
  int64_t width = 0;
  int64_t height = 0;
  size_t stride = 0;  // (width + 7) / 8
  uint8_t* bits = nullptr;
};

struct tiling {
  int32_t tile = 4096;      // side of a tile in pixels, a multiple of 8
  int32_t iterations = 64;  // per round; the halo is 8 x that many pixels
};

// The tiles' side and the iterations of a round actually used: a tile is
// made a multiple of 8 (windows then start on whole bytes) and at least the
// halo + 8 pixels, which both the skip rule and reading only the next tiles
// need.
tiling effective_tiling(tiling t);

// Images of more than this many pixels take the tiled path: one call's
// fields hold no more.
constexpr int64_t kLargestCall = INT32_MAX;

// Test hook: THIN_TEST_TILES="TILE:ITERATIONS" (say "40:2") sends every
// image, whatever its size, through the tiled path with these tiles, so
// tests compare it with one call on small images, and a PBM file of any
// size through the huge image's reader and writers. Unset in real use.
std::optional<tiling> tiling_from_test_hook();

// Thins `image` in place, tile by tile, for at most request.iterations_limit
// iterations, on every core unless request.multi_core is false (then one
// thread). Tiles of a round run at once, one call per tile and thread, each
// call on one core. With `show_progress` the round and its tiles done are
// drawn on standard error. Throws failure: processing failed, dialog
// cancelled, interrupted (nothing of the image is then meaningful).
// What a tiled run did, for the summary: per round its tiles, the pixels
// of their windows (tile and halo) and its time.
struct tiled_stats {
  tiling used;
  struct round {
    int tiles = 0;
    int64_t tile_pixels = 0, window_pixels = 0;
    double seconds = 0;
  };
  std::vector<round> rounds;
};
// "tiles of 4096 px, halo 512 px, at most 64 iterations a round; round 1:
// 144 tiles, 1.20 s; ...; halos 35% of the pixels thinned"
std::string stats_line(const tiled_stats& s);

tiled_stats thin_tiled(const plugin& p, packed_image image, thinning_request& request,
                       const tiling& t, bool show_progress);

}  // namespace thin
