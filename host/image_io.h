// Image files through Leptonica, and the conversion between Leptonica's
// 1-bit images and the plug-in's pixel convention.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct Pix;

namespace thin {

struct pix_deleter {
  void operator()(Pix* p) const;
};
using pix_ptr = std::unique_ptr<Pix, pix_deleter>;

enum class out_format { png, tiff, pbm };
// By extension, ignoring case: .png, .tif/.tiff, .pbm; none for others.
std::optional<out_format> format_from_extension(const std::string& path);
std::optional<out_format> format_from_name(const std::string& name);  // "png", "tiff", "pbm"
const char* extension_of(out_format f);                               // ".png", ".tif", ".pbm"

// The whole file, or standard input for "-". Throws failure (unreadable).
std::vector<uint8_t> read_input(const std::string& path);

// Every page (a multi-page TIFF gives several). Rejects, before decoding,
// images whose width x height does not fit the plug-in's signed 32-bit
// fields. Throws failure (unreadable input, or processing for too large).
std::vector<pix_ptr> decode_pages(const std::vector<uint8_t>& file, const std::string& name);

struct binarize_options {
  int threshold = 128;  // grey levels below it are black
  bool otsu = false;    // Otsu's method chooses the threshold instead
};
// A 1-bit image without colour map; grey and colour input is binarised.
// `otsu_threshold`, when given, receives the threshold Otsu's method chose
// (grey levels below it are black), and is left alone when none was.
pix_ptr to_binary(Pix* pix, const binarize_options& options, int* otsu_threshold = nullptr);

// The plug-in's convention: one bit per pixel, leftmost pixel in the most
// significant bit, bit 0 = object, bit 1 = background, rows `stride` bytes
// apart. Bits past the width of a row are background.
struct bitmap {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  std::unique_ptr<uint8_t[]> bits;
};
// Leptonica's 1-bit images hold 1 for black in 32-bit words whose most
// significant bit is the leftmost pixel. Black is the object unless `invert`.
bitmap to_plugin_bits(Pix* binary, bool invert);
pix_ptr from_plugin_bits(const uint8_t* bits, int32_t width, int32_t height, int32_t stride,
                         bool invert);
int64_t count_object_pixels(const uint8_t* bits, int32_t width, int32_t height, int32_t stride);

// PNG (1 bit), TIFF (G4; several pages make a multi-page file) or PBM.
std::vector<uint8_t> encode_pages(const std::vector<pix_ptr>& pages, out_format f,
                                  const std::string& name);

}  // namespace thin
