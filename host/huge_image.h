// Images of more pixels than Leptonica and one plug-in call take, read
// and written without ever holding them unpacked: PBM in, PBM, PNG (1 bit)
// or TIFF (G4) out, row by row.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "image_io.h"
#include "tiled_run.h"

namespace thin {

struct pbm_header {
  bool plain = false;  // P1 (text) rather than P4 (packed)
  int64_t width = 0, height = 0;
  size_t data_offset = 0;  // where the pixels start
};

// The header of a PBM file, or none when `file` is no PBM or its header
// cannot be read (the ordinary reader then says why).
std::optional<pbm_header> read_pbm_header(const std::vector<uint8_t>& file);

// A huge image in the plug-in's convention, owning its pixels.
struct huge_bitmap {
  packed_image image;
  std::vector<uint8_t> storage;  // image.bits points into it
  bool one_bit = true;           // the file held black and white, no grey
};

// The pixels of a PBM file; black is the object unless `invert`. A P4
// file's bytes become the image in place (no second copy). Throws failure
// (unreadable input) for a file cut short or, for P1, a character that is
// not a pixel; processing failed for a side past 2^31 - 1.
huge_bitmap read_huge_pbm(std::vector<uint8_t>&& file, const pbm_header& header,
                          const std::string& name, bool invert);

// The sides of a PNG or TIFF file's (first) image, from its header alone;
// none for other files or a header that cannot be read. `pages` receives
// a TIFF file's number of pages.
struct image_size {
  int64_t width = 0, height = 0;
  size_t pages = 1;
};
std::optional<image_size> read_png_size(const std::vector<uint8_t>& file);
std::optional<image_size> read_tiff_size(const std::vector<uint8_t>& file);

// A PNG or TIFF image decoded row by row into the plug-in's convention and
// binarised as thin binarises any image (grey levels below the threshold,
// or the Otsu threshold, are black; colour is made grey and transparency
// laid on white first). Otsu's method reads the file twice: a histogram,
// then the pixels. `otsu_threshold` receives the threshold chosen. Throws
// failure: unreadable input for a damaged file, processing failed for a
// layout that cannot be read row by row (an interlaced PNG, a TIFF in
// tiles or with a colour map) or a side past 2^31 - 1.
huge_bitmap read_huge_png(const std::vector<uint8_t>& file, const std::string& name,
                          const binarize_options& options, bool invert, int* otsu_threshold);
huge_bitmap read_huge_tiff(const std::vector<uint8_t>& file, const std::string& name,
                           const binarize_options& options, bool invert, int* otsu_threshold);

// The encoded file. Throws failure (unwritable output).
std::vector<uint8_t> encode_huge(const packed_image& image, out_format format, bool invert,
                                 const std::string& name);

int64_t count_object_pixels(const packed_image& image);

}  // namespace thin
