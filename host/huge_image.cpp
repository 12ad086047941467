#include "huge_image.h"

#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "errors.h"

namespace thin {
namespace {

bool blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Blanks and '#' comments (up to the end of their line) from `at` on.
void skip_blanks(const std::vector<uint8_t>& f, size_t& at) {
  while (at < f.size()) {
    if (f[at] == '#') {
      while (at < f.size() && f[at] != '\n' && f[at] != '\r') ++at;
    } else if (blank(f[at])) {
      ++at;
    } else {
      return;
    }
  }
}

std::optional<int64_t> number(const std::vector<uint8_t>& f, size_t& at) {
  skip_blanks(f, at);
  int64_t v = 0;
  const size_t start = at;
  while (at < f.size() && f[at] >= '0' && f[at] <= '9') {
    v = v * 10 + (f[at] - '0');
    if (v > (int64_t{1} << 40)) return std::nullopt;
    ++at;
  }
  if (at == start) return std::nullopt;
  return v;
}

// One row in the plug-in's convention as the bits of a file where 1 is
// black (PBM, TIFF min-is-white) or, with `ones_white`, where 1 is white
// (PNG grey). Spare bits past the width are 0.
void file_row(const uint8_t* row, size_t bytes, int64_t width, bool invert, bool ones_white,
              uint8_t* out) {
  // The plug-in's 1 is background: white, or black with `invert`.
  const bool flip = ones_white == invert;
  for (size_t k = 0; k < bytes; ++k) out[k] = flip ? static_cast<uint8_t>(~row[k]) : row[k];
  if (const int spare = static_cast<int>(width % 8))
    out[bytes - 1] &= static_cast<uint8_t>(~(0xFF >> spare));
}

std::vector<uint8_t> encode_pbm(const packed_image& image, bool invert) {
  const std::string head =
      "P4\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n";
  std::vector<uint8_t> out(head.size() + image.stride * static_cast<size_t>(image.height));
  std::memcpy(out.data(), head.data(), head.size());
  for (int64_t y = 0; y < image.height; ++y)
    file_row(image.bits + static_cast<size_t>(y) * image.stride, image.stride, image.width, invert,
             false, out.data() + head.size() + static_cast<size_t>(y) * image.stride);
  return out;
}

void png_append(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void png_no_flush(png_structp) {}
void png_quiet(png_structp, png_const_charp) {}
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Only plain locals here: libpng leaves a failed write by longjmp.
bool write_png_rows(png_structp png, png_infop info, const packed_image& image, bool invert,
                    std::vector<uint8_t>* out, uint8_t* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, png_append, png_no_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int64_t y = 0; y < image.height; ++y) {
    file_row(image.bits + static_cast<size_t>(y) * image.stride, image.stride, image.width, invert,
             true, row);
    png_write_row(png, row);
  }
  png_write_end(png, info);
  return true;
}

std::vector<uint8_t> encode_png(const packed_image& image, bool invert, const std::string& name) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  std::vector<uint8_t> out;
  std::vector<uint8_t> row(image.stride);
  const bool ok = info != nullptr && write_png_rows(png, info, image, invert, &out, row.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) throw failure(exit_unwritable_output, name, "cannot encode the image");
  return out;
}

std::vector<uint8_t> encode_tiff(const packed_image& image, bool invert, const std::string& name) {
  const failure cannot(exit_unwritable_output, name, "cannot encode the image");
  std::FILE* file = std::tmpfile();
  if (file == nullptr)
    throw failure(exit_unwritable_output, name,
                  std::string("cannot make a temporary file: ") + std::strerror(errno));
  struct closer {
    std::FILE* f;
    ~closer() { std::fclose(f); }
  } close_at_end{file};
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  // A G4 file of this size may pass 4 GiB only for a noisy image: BigTIFF then.
  TIFF* tif = TIFFFdOpen(dup(fileno(file)), "", "w8");
  if (tif == nullptr) throw cannot;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(image.height));
  std::vector<uint8_t> row(image.stride);
  bool ok = true;
  for (int64_t y = 0; ok && y < image.height; ++y) {
    file_row(image.bits + static_cast<size_t>(y) * image.stride, image.stride, image.width, invert,
             false, row.data());
    ok = TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) == 1;
  }
  ok = TIFFWriteDirectory(tif) == 1 && ok;
  TIFFClose(tif);
  if (!ok) throw cannot;
  std::vector<uint8_t> out;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    const long size = std::ftell(file);
    if (size > 0) {
      out.resize(static_cast<size_t>(size));
      std::rewind(file);
      if (std::fread(out.data(), 1, out.size(), file) != out.size()) out.clear();
    }
  }
  if (out.empty()) throw cannot;
  return out;
}

}  // namespace

std::optional<pbm_header> read_pbm_header(const std::vector<uint8_t>& f) {
  if (f.size() < 3 || f[0] != 'P' || (f[1] != '1' && f[1] != '4')) return std::nullopt;
  pbm_header h;
  h.plain = f[1] == '1';
  size_t at = 2;
  const auto w = number(f, at);
  const auto ht = w ? number(f, at) : std::nullopt;
  if (!w || !ht || at >= f.size() || !blank(f[at])) return std::nullopt;
  h.width = *w;
  h.height = *ht;
  h.data_offset = at + 1;  // one blank ends the header
  return h;
}

huge_bitmap read_huge_pbm(std::vector<uint8_t>&& file, const pbm_header& h,
                          const std::string& name, bool invert) {
  if (h.width > INT32_MAX || h.height > INT32_MAX)
    throw failure(exit_processing_failed, name,
                  "image too large: " + std::to_string(h.width) + " x " +
                      std::to_string(h.height) + " pixels, each side at most 2147483647");
  huge_bitmap b;
  b.image.width = h.width;
  b.image.height = h.height;
  b.image.stride = static_cast<size_t>((h.width + 7) / 8);
  const size_t bytes = b.image.stride * static_cast<size_t>(h.height);
  const int spare = static_cast<int>(h.width % 8);
  const auto pad = static_cast<uint8_t>(spare ? 0xFF >> spare : 0);
  const std::string damaged = "cannot decode: truncated, damaged or unsupported PNM file";
  if (!h.plain) {
    if (file.size() < h.data_offset || file.size() - h.data_offset < bytes)
      throw failure(exit_unreadable_input, name,
                    damaged + " (its header claims " + std::to_string(h.width) + " x " +
                        std::to_string(h.height) + " pixels, " + std::to_string(bytes) +
                        " bytes, in a file of " + std::to_string(file.size()) + ")");
    // PBM's 1 is black; the plug-in's 0 is the object.
    b.storage = std::move(file);
    uint8_t* bits = b.storage.data() + h.data_offset;
    for (int64_t y = 0; y < h.height; ++y) {
      uint8_t* row = bits + static_cast<size_t>(y) * b.image.stride;
      if (!invert)
        for (size_t k = 0; k < b.image.stride; ++k) row[k] = static_cast<uint8_t>(~row[k]);
      if (pad) row[b.image.stride - 1] |= pad;
    }
    b.image.bits = bits;
    return b;
  }
  b.storage.assign(bytes, 0xFF);
  b.image.bits = b.storage.data();
  size_t at = h.data_offset;
  for (int64_t y = 0; y < h.height; ++y) {
    uint8_t* row = b.image.bits + static_cast<size_t>(y) * b.image.stride;
    for (int64_t x = 0; x < h.width; ++x) {
      skip_blanks(file, at);
      if (at >= file.size())
        throw failure(exit_unreadable_input, name,
                      damaged + " (pixels end at row " + std::to_string(y + 1) + " of " +
                          std::to_string(h.height) + ")");
      const uint8_t c = file[at++];
      if (c != '0' && c != '1')
        throw failure(exit_unreadable_input, name,
                      damaged + " (not a pixel at byte " + std::to_string(at) + ")");
      if ((c == '1') != invert) row[x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
    }
  }
  file = {};
  return b;
}

std::vector<uint8_t> encode_huge(const packed_image& image, out_format format, bool invert,
                                 const std::string& name) {
  switch (format) {
    case out_format::pbm:
      return encode_pbm(image, invert);
    case out_format::png:
      return encode_png(image, invert, name);
    case out_format::tiff:
      return encode_tiff(image, invert, name);
  }
  throw failure(exit_unwritable_output, name, "cannot encode the image");
}

int64_t count_object_pixels(const packed_image& image) {
  const int spare = static_cast<int>(image.width % 8);
  const auto last = static_cast<uint8_t>(spare ? ~(0xFF >> spare) : 0xFF);
  int64_t n = 0;
  for (int64_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.bits + static_cast<size_t>(y) * image.stride;
    for (size_t k = 0; k < image.stride; ++k) {
      auto object = static_cast<uint8_t>(~row[k]);
      if (k + 1 == image.stride) object &= last;
      n += std::popcount(object);
    }
  }
  return n;
}

}  // namespace thin
