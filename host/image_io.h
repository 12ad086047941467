// Image files through Leptonica, and the conversion between Leptonica's
// 1-bit images and the plug-in's pixel convention.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct Pix;

namespace thin {

class memory_tiff;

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

// An image file read one page at a time. Opening reads only headers: the
// page count (a TIFF's chain of pages, walked with libtiff), each page's size
// against the plug-in's signed 32-bit fields, and, for uncompressed formats,
// whether the file can hold the pixels its header claims. Nothing is decoded
// until `read`. The reader keeps the file.
class page_reader {
 public:
  // Throws failure: unreadable input (damaged, cut short, not an image), or
  // processing for a page too large for the plug-in or for its decoder.
  page_reader(std::vector<uint8_t> file, const std::string& name);
  ~page_reader();
  page_reader(const page_reader&) = delete;
  page_reader& operator=(const page_reader&) = delete;

  size_t pages() const { return pages_.size(); }
  // Decodes page `index` (from 0). Throws failure: unreadable input naming
  // the page and the decoder's reason, or processing failed ("out of memory")
  // when the decoder ran out of memory.
  pix_ptr read(size_t index);

 private:
  struct page {
    uint64_t directory = 0;  // TIFF only: where the page's directory starts
  };
  std::vector<uint8_t> file_;    // a TIFF file's links are changed while a page is read
  std::vector<uint8_t> padded_;  // a PNM file too short for Leptonica, padded
  std::string name_;
  std::string damaged_;  // "cannot decode: truncated, damaged or unsupported PNG file"
  bool tiff_ = false;
  std::vector<page> pages_;
  std::set<std::string> forgiven_;  // TIFF only: libtiff's errors about directories it read
  const std::vector<uint8_t>& bytes() const { return padded_.empty() ? file_ : padded_; }
  std::string page_text(size_t index) const;  // ", page 2 of 3" for a multi-page file
};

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
// apart. Bits past the width of a row are background. The conversion of
// Leptonica's images to it and back, in place, and the count of object
// pixels: pixel_rows.h.
struct bitmap {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  std::unique_ptr<uint8_t[]> bits;
};

// Encodes pages as they come, so a page's pixels can go once it is added:
// PNG (1 bit) or PBM hold one page, TIFF (G4) several. Only the encoded
// bytes are kept, in memory: nothing is staged on a disk that may fill.
class page_writer {
 public:
  page_writer(out_format f, std::string name);  // `name`: the output, for messages
  ~page_writer();
  page_writer(const page_writer&) = delete;
  page_writer& operator=(const page_writer&) = delete;

  void add(Pix* page);            // throws failure (unwritable output)
  std::vector<uint8_t> finish();  // the whole file; throws failure (unwritable output)

 private:
  out_format format_;
  std::string name_;
  std::unique_ptr<memory_tiff> tiff_;  // the TIFF so far, open in libtiff
  size_t pages_ = 0;
  std::vector<uint8_t> single_;  // PNG or PBM
  [[noreturn]] void tiff_failed() const;  // throws libtiff's failure (or bad_alloc)
};

}  // namespace thin
