// Small images for the tests of `thin`, and the plug-in's C++ API as the
// reference for what thinning them must give.
#pragma once

#include <leptonica/allheaders.h>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace hosttest {

struct pix_deleter {
  void operator()(PIX* p) const { pixDestroy(&p); }
};
using pix_ptr = std::unique_ptr<PIX, pix_deleter>;

// A 1-bit image from rows of '#' (black) and '.' (white).
pix_ptr picture(std::initializer_list<const char*> rows);
// 1-bit shapes of several thicknesses; the width is no multiple of 8 or 32.
pix_ptr shapes(int32_t width, int32_t height);
// A black rectangle filling the whole image.
pix_ptr solid(int32_t width, int32_t height);

// A TIFF file built byte by byte, for what Leptonica does not write: each
// page an uncompressed 1-bit black rectangle (what `solid` draws), or, when
// `damaged`, one whose pixels lie past the end of the file. `loop` points
// the last page back at the first.
struct raw_tiff_page {
  int32_t width, height;
  bool damaged = false;
};
std::string raw_tiff(const std::vector<raw_tiff_page>& pages, bool loop = false);

// Files of white pages too large to draw in memory, for the memory tests:
// a TIFF of `pages` G4 pages (a white row costs one bit, and every page
// shares one strip) and a 1-bit greyscale PNG (of any size a PNG may have).
std::string blank_g4_tiff(int32_t width, int32_t height, int pages);
std::string blank_png(int32_t width, int32_t height);

// Writes with Leptonica in the format named by IFF_* (IFF_TIFF_G4, IFF_PNG, ...).
void write_pix(const std::string& path, PIX* pix, int format);
pix_ptr read_pix(const std::string& path);

// What the plug-in's C++ API gives for `binary` (black = 1 in Leptonica):
// black is the object unless `white_is_object`; limit as "FilteringIterationsLimit".
pix_ptr reference_thin(PIX* binary, bool white_is_object, int32_t limit = INT32_MAX);

// "" when equal; otherwise the size mismatch, or how many pixels differ and the first (x, y).
std::string difference(PIX* actual, PIX* expected);
int64_t black_pixels(PIX* binary);
// Expects the multi-page TIFF at `path` to hold, page by page, what
// thinning `inputs` gives.
void expect_thinned_pages(const std::string& path, const std::vector<pix_ptr>& inputs);

}  // namespace hosttest
