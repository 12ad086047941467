/*
 * Turns PBM, PNG and TIFF files into one packed bitmap in which 1 is background, and encodes such
 * bitmaps again. PBM pixels are converted directly. For PNG and TIFF the header gives the size of
 * an all-background bitmap, and decoding passes then push rows into a row_sink, which either
 * counts grey levels or marks object pixels. An Otsu histogram pass has to finish before the pixel
 * pass, because the threshold is applied as each row arrives. On the way out, file_row gives each
 * stored row the polarity its format expects.
 */
#include "huge_image.h"

#include <leptonica/allheaders.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>

#include "errors.h"
#include "memory_tiff.h"

namespace thin {
namespace {

// Spelled out rather than left to isspace, so the result does not depend on the locale.
bool blank(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Blanks and '#' comments (up to the end of their line) from `at` on.
void skip_blanks(const std::vector<uint8_t>& f, size_t& at) {
  while (at < f.size()) {
    // The inner loop stops on the line end without consuming it; the next round takes it as a
    // blank. A comment that runs to the end of the file leaves `at` at the file's size.
    if (f[at] == '#') {
      while (at < f.size() && f[at] != '\n' && f[at] != '\r') ++at;
    } else if (blank(f[at])) {
      ++at;
    } else {
      return;
    }
  }
}

// Reads an unsigned decimal number after any blanks and comments, and leaves `at` on the first
// byte that is not a digit. There is no result when no digit follows, so a minus sign is refused
// as well.
std::optional<int64_t> number(const std::vector<uint8_t>& f, size_t& at) {
  skip_blanks(f, at);
  int64_t v = 0;
  const size_t start = at;
  while (at < f.size() && f[at] >= '0' && f[at] <= '9') {
    v = v * 10 + (f[at] - '0');
    // Checked after every digit, so `v` is at most 2^40 before the next multiplication and the
    // product cannot overflow int64_t however many digits the file holds.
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
  // For PBM without `invert`, both flags are false and the bits are flipped: a background 1
  // becomes PBM's white 0. For PNG without `invert` the flags differ and the bytes are copied.
  for (size_t k = 0; k < bytes; ++k) out[k] = flip ? static_cast<uint8_t>(~row[k]) : row[k];
  // With width 10, spare is 2, 0xFF >> 2 is 0x3F, and the mask 0xC0 keeps the two real pixels of
  // the last byte. A width divisible by 8 has no spare bits and skips this.
  if (const int spare = static_cast<int>(width % 8))
    out[bytes - 1] &= static_cast<uint8_t>(~(0xFF >> spare));
}

std::vector<uint8_t> encode_pbm(const packed_image& image, bool invert) {
  const std::string head =
      "P4\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n";
  // The stored stride is also PBM's row length, so the size is known in advance and each row can
  // be written straight to its place. A 10 x 3 image has an 8-byte header and 3 rows of 2 bytes,
  // 14 bytes in all.
  std::vector<uint8_t> out(head.size() + image.stride * static_cast<size_t>(image.height));
  std::memcpy(out.data(), head.data(), head.size());
  for (int64_t y = 0; y < image.height; ++y)
    file_row(image.bits + static_cast<size_t>(y) * image.stride, image.stride, image.width, invert,
             false, out.data() + head.size() + static_cast<size_t>(y) * image.stride);
  return out;
}

// libpng hands over encoded bytes in pieces of its own choosing; each is appended to the vector
// registered with png_set_write_fn.
void png_append(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void png_no_flush(png_structp) {}
void png_quiet(png_structp, png_const_charp) {}
// An error handler must not return to libpng. The jump lands in whichever of write_png_rows or
// read_png_rows set the buffer last for this `png`.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Only plain locals here: libpng leaves a failed write by longjmp.
bool write_png_rows(png_structp png, png_infop info, const packed_image& image, bool invert,
                    std::vector<uint8_t>* out, uint8_t* row) {
  // A libpng error in any call below comes back here with a nonzero value. The vectors in use
  // belong to the caller, so the jump skips no destructor.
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
  // A null `info` covers a failure to create either structure. Both are destroyed before the
  // throw, so neither path leaks them.
  const bool ok = info != nullptr && write_png_rows(png, info, image, invert, &out, row.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) throw failure(exit_unwritable_output, name, "cannot encode the image");
  return out;
}

// One page of G4 into `file`, classic TIFF or, with `big`, BigTIFF.
bool write_tiff(std::FILE* file, const packed_image& image, bool invert, bool big) {
  // Empties the file first, because a second attempt in BigTIFF must not leave bytes of the failed
  // classic attempt behind. The flush comes before the truncation so that no buffered output lands
  // afterwards.
  if (std::fflush(file) != 0 || ftruncate(fileno(file), 0) != 0) return false;
  std::rewind(file);
  // These handlers are global to libtiff. With null ones nothing is printed, and errors show only
  // in the return values checked below.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  // TIFFClose closes the descriptor it was given, so libtiff gets a duplicate and the caller's
  // FILE stays open for reading the result back.
  TIFF* tif = TIFFFdOpen(dup(fileno(file)), "", big ? "w8" : "w");
  if (tif == nullptr) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // The whole image is a single strip, so the G4 coding runs through the page without restarting.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(image.height));
  std::vector<uint8_t> row(image.stride);
  bool ok = true;
  for (int64_t y = 0; ok && y < image.height; ++y) {
    file_row(image.bits + static_cast<size_t>(y) * image.stride, image.stride, image.width, invert,
             false, row.data());
    ok = TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) == 1;
  }
  // Called before `ok` is looked at, so the directory is written even after a failed row. A
  // failure to flush the last data counts here, since TIFFClose returns nothing.
  ok = TIFFWriteDirectory(tif) == 1 && ok;
  TIFFClose(tif);
  return ok;
}

std::vector<uint8_t> encode_tiff(const packed_image& image, bool invert, const std::string& name) {
  const failure cannot(exit_unwritable_output, name, "cannot encode the image");
  std::FILE* file = std::tmpfile();
  if (file == nullptr)
    throw failure(exit_unwritable_output, name,
                  std::string("cannot make a temporary file: ") + std::strerror(errno));
  // Closes the temporary file on every way out, exceptions included; a file from tmpfile is
  // deleted when it is closed.
  struct closer {
    std::FILE* f;
    ~closer() { std::fclose(f); }
  } close_at_end{file};
  // Classic TIFF, which every reader takes; BigTIFF only for a G4 page past
  // 4 GiB (a noisy image), which classic offsets cannot address.
  if (!write_tiff(file, image, invert, false) && !write_tiff(file, image, invert, true))
    throw cannot;
  std::vector<uint8_t> out;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    const long size = std::ftell(file);
    if (size > 0) {
      out.resize(static_cast<size_t>(size));
      std::rewind(file);
      // A short read empties the vector, which joins the failed seek and the size of 0 or -1 in
      // the single check below.
      if (std::fread(out.data(), 1, out.size(), file) != out.size()) out.clear();
    }
  }
  if (out.empty()) throw cannot;
  return out;
}

}  // namespace

namespace {

// Each byte is widened to unsigned before the shift; a promoted int would have its sign bit
// reached by a first byte of 0x80 or more.
uint32_t big_endian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Makes an all-background bitmap. Refusing sides below 1 keeps the stride at 1 or more, and the
// upper limit keeps stride times height, at most 2^28 * 2^31 = 2^59, within 64 bits.
huge_bitmap blank_bitmap(int64_t width, int64_t height, const std::string& name) {
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX)
    throw failure(exit_processing_failed, name,
                  "image too large: " + std::to_string(width) + " x " + std::to_string(height) +
                      " pixels, each side at most 2147483647");
  huge_bitmap b;
  b.image.width = width;
  b.image.height = height;
  b.image.stride = static_cast<size_t>((width + 7) / 8);
  // All bits start as 1, background. grey_row relies on this, as it only ever clears bits.
  b.storage.assign(b.image.stride * static_cast<size_t>(height), 0xFF);
  b.image.bits = b.storage.data();
  // `bits` stays valid because moving a vector keeps its buffer. A copied huge_bitmap would still
  // point into the storage of the one it was copied from.
  return b;
}

// Where decoded rows go: a histogram for Otsu's method, or the image.
struct row_sink {
  huge_bitmap* target = nullptr;  // null: only count grey levels
  // Doubles count exactly far beyond the pixel counts met here, whereas a float that grows by 1
  // would stick at 16777216.
  std::vector<double> histogram = std::vector<double>(256, 0.0);
  int threshold = 128;
  bool invert = false;

  // `grey`: one grey level a pixel.
  void grey_row(int64_t y, const uint8_t* grey) {
    const int64_t w = target_width;
    if (target == nullptr) {
      for (int64_t x = 0; x < w; ++x) histogram[grey[x]] += 1;
      return;
    }
    uint8_t* row = target->image.bits + static_cast<size_t>(y) * target->image.stride;
    // With threshold 128, level 127 is black and 128 is white. Without `invert` the black pixel's
    // bit is cleared to object; with it, the white one's is. Pixel 10 is bit 0x20 of byte 1.
    for (int64_t x = 0; x < w; ++x)
      if ((grey[x] < threshold) != invert) row[x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
  }
  // `bits`: packed, 1 black unless `ones_white`.
  void bit_row(int64_t y, const uint8_t* bits, bool ones_white) {
    // Black and white rows need no threshold, so a counting pass ignores them and the histogram
    // stays at zero.
    if (target == nullptr) return;
    uint8_t* row = target->image.bits + static_cast<size_t>(y) * target->image.stride;
    const size_t n = target->image.stride;
    // The plug-in's 1 is background.
    const bool flip = ones_white == invert;
    for (size_t k = 0; k < n; ++k) row[k] = flip ? static_cast<uint8_t>(~bits[k]) : bits[k];
    // The opposite of file_row: in memory the spare bits are set, so they read as background. For
    // width 10 the last byte gets 0x3F.
    if (const int spare = static_cast<int>(target_width % 8))
      row[n - 1] |= static_cast<uint8_t>(0xFF >> spare);
  }
  // Pixels to take from each row; it must be set before the first row arrives, since at 0 a grey
  // row would do nothing.
  int64_t target_width = 0;
};

// Colour rows to grey exactly as thin makes any colour image grey: through
// Leptonica, a row at a time (transparency laid on white first).
void colour_to_grey(const uint8_t* px, int channels, int64_t width, uint8_t* grey) {
  // A one-row, 32-bit Leptonica image holds the pixels. They go in through composeRGBAPixel and
  // come out through GET_DATA_BYTE because Leptonica packs pixels into 32-bit words, whose byte
  // order in memory depends on the machine.
  pix_ptr rgb(pixCreate(static_cast<l_int32>(width), 1, 32));
  if (!rgb)
    throw failure(exit_processing_failed, "",
                  "Leptonica cannot hold a colour row of " + std::to_string(width) +
                      " pixels to make it grey");
  l_uint32* line = pixGetData(rgb.get());
  for (int64_t x = 0; x < width; ++x) {
    const uint8_t* p = px + x * channels;
    l_uint32 word = 0;
    composeRGBAPixel(p[0], p[1], p[2], channels == 4 ? p[3] : 255, &word);
    line[x] = word;
  }
  if (channels == 4) {
    // The blend uses the alpha bytes only when the image is marked as having four samples. It
    // returns a new image, and reset then frees the old one.
    pixSetSpp(rgb.get(), 4);
    rgb.reset(pixAlphaBlendUniform(rgb.get(), 0xffffff00));
    if (!rgb) throw std::bad_alloc();
  }
  const pix_ptr g(pixConvertTo8(rgb.get(), 0));
  if (!g) throw std::bad_alloc();
  const l_uint32* gl = pixGetData(g.get());
  for (int64_t x = 0; x < width; ++x) grey[x] = static_cast<uint8_t>(GET_DATA_BYTE(gl, x));
}

// Passes the 256 counts to Leptonica, whose split index becomes the threshold: levels below it are
// black. The counts are narrowed to float only here, after the counting is done.
int otsu_of(const std::vector<double>& histogram) {
  NUMA* na = numaCreate(256);
  for (double v : histogram) numaAddNumber(na, static_cast<l_float32>(v));
  l_int32 split = 128;
  numaSplitDistribution(na, 0.0f, &split, nullptr, nullptr, nullptr, nullptr, nullptr);
  numaDestroy(&na);
  return split;
}

// --- PNG ---

struct png_source {
  const std::vector<uint8_t>* file;
  size_t at;
};
void png_take(png_structp png, png_bytep to, size_t n) {
  auto* s = static_cast<png_source*>(png_get_io_ptr(png));
  // `at` never passes the file's size, so the subtraction cannot wrap. png_error does not return,
  // so the copy below runs only when all `n` bytes are there.
  if (s->file->size() - s->at < n) png_error(png, "cut short");
  std::memcpy(to, s->file->data() + s->at, n);
  s->at += n;
}

struct png_layout {
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  bool transparency = false;
  int channels = 0;  // after the transforms: 1 grey, 3 RGB, 4 RGBA; 0: packed 1-bit
};

// Only plain locals here: libpng leaves a failed read by longjmp. Returns
// 0 when done, 1 for a damaged file, 2 for an interlaced one.
int read_png_rows(png_structp png, png_infop info, png_source* source, png_layout* l,
                  row_sink* sink, uint8_t* (*row_buffer)(void*, size_t), void* buffers,
                  bool decode) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_set_read_fn(png, source, png_take);
  // Replaces libpng's default limit of a million pixels a side, which would refuse the long rows
  // this reader exists for.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  png_get_IHDR(png, info, &l->width, &l->height, &l->depth, &l->colour, &l->interlace, nullptr,
               nullptr);
  // png_read_row delivers an interlaced image pass by pass, not as finished rows, so the loop
  // below could not use it.
  if (l->interlace != PNG_INTERLACE_NONE) return 2;
  l->transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // Plain 1-bit grey needs no transform: its rows arrive packed and go to bit_row as they are.
  if (l->colour == PNG_COLOR_TYPE_GRAY && l->depth == 1 && !l->transparency) {
    l->channels = 0;
  } else {
    // Everything else is brought to 8 bits a sample. Palette entries become RGB, and a tRNS chunk
    // becomes an alpha channel.
    png_set_strip_16(png);
    if (l->colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (l->colour == PNG_COLOR_TYPE_GRAY && l->depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (l->transparency) png_set_tRNS_to_alpha(png);
    const bool grey =
        (l->colour & PNG_COLOR_MASK_COLOR) == 0 && l->colour != PNG_COLOR_TYPE_PALETTE;
    const bool alpha = (l->colour & PNG_COLOR_MASK_ALPHA) != 0 || l->transparency;
    // Grey with alpha is widened to RGBA so that colour_to_grey can lay it on white like any other
    // transparent image.
    if (grey && alpha) png_set_gray_to_rgb(png);
    // Must follow all the transforms above and precede the first row, as it fixes the row format
    // that png_read_row delivers.
    png_read_update_info(png, info);
    // A 16-bit grey image with alpha thus ends with 4 channels, a palette image without
    // transparency with 3, and a 2-bit grey one with 1.
    l->channels = grey && !alpha ? 1 : alpha ? 4 : 3;
  }
  if (!decode) return 0;
  const size_t bytes =
      l->channels == 0 ? (size_t(l->width) + 7) / 8 : size_t(l->width) * size_t(l->channels);
  // The buffers come from the caller through a plain function pointer, so this function owns
  // nothing that a longjmp would leave behind.
  uint8_t* row = row_buffer(buffers, bytes);
  uint8_t* grey = row_buffer(buffers, size_t(l->width));
  for (png_uint_32 y = 0; y < l->height; ++y) {
    png_read_row(png, row, nullptr);
    if (l->channels == 0) {
      sink->bit_row(y, row, true);
    } else if (l->channels == 1) {
      sink->grey_row(y, row);
    } else {
      colour_to_grey(row, l->channels, l->width, grey);
      sink->grey_row(y, grey);
    }
  }
  png_read_end(png, nullptr);
  return 0;
}

// Owns the row buffers handed out during one pass. When `kept` grows, the inner vectors are moved
// and keep their memory, so pointers returned earlier stay valid.
struct buffers {
  std::vector<std::vector<uint8_t>> kept;
  static uint8_t* make(void* self, size_t n) {
    auto& b = *static_cast<buffers*>(self);
    b.kept.emplace_back(n);
    return b.kept.back().data();
  }
};

// One pass over the PNG file's rows into `sink`; `layout` receives its layout.
void png_pass(const std::vector<uint8_t>& file, const std::string& name, row_sink& sink,
              png_layout& layout, bool decode) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    throw std::bad_alloc();
  }
  png_source source{&file, 0};
  buffers rows;
  int outcome;
  try {
    outcome = read_png_rows(png, info, &source, &layout, &sink, buffers::make, &rows, decode);
  } catch (...) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (outcome == 1)
    throw failure(exit_unreadable_input, name,
                  "cannot decode: truncated, damaged or unsupported PNG file");
  if (outcome == 2)
    throw failure(exit_processing_failed, name,
                  "an interlaced PNG image past 2147483647 pixels cannot be read row by row; "
                  "save it without interlacing");
}

// --- TIFF ---

void tiff_pass(const std::vector<uint8_t>& file, const std::string& name, row_sink& sink) {
  const failure damaged(exit_unreadable_input, name,
                        "cannot decode: truncated, damaged or unsupported TIFF file");
  // Strip by strip through libtiff's reads ("m": not mapped in place).
  const memory_tiff t(file, "rm");
  if (t.get() == nullptr) throw damaged;
  uint32_t w = 0, h = 0;
  uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE,
           planar = PLANARCONFIG_CONTIG;
  TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_PLANARCONFIG, &planar);
  if (!TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = PHOTOMETRIC_MINISWHITE;
  const bool one_bit =
      bits == 1 && samples == 1 &&
      (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK);
  const bool grey = bits == 8 && samples == 1 && photometric == PHOTOMETRIC_MINISBLACK;
  const bool colour = bits == 8 && (samples == 3 || samples == 4) && photometric == PHOTOMETRIC_RGB;
  // The row loop below relies on strips with the samples of a pixel side by side. A palette image
  // also ends here, since its photometric value matches none of the three accepted layouts.
  if (TIFFIsTiled(t.get()) || planar != PLANARCONFIG_CONTIG || !(one_bit || grey || colour))
    throw failure(exit_processing_failed, name,
                  "a TIFF image past 2147483647 pixels is read only in strips, as 1-bit, 8-bit "
                  "grey or 8-bit RGB (" +
                      std::to_string(bits) + " bits, " + std::to_string(samples) +
                      " samples a pixel here)");
  if (sink.target != nullptr) sink.target->one_bit = one_bit;
  // Nothing to count in a black and white file, so the histogram pass ends before any row is
  // decoded. read_huge_tiff recognises this by the empty histogram.
  if (one_bit && sink.target == nullptr) return;
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize64(t.get())));
  std::vector<uint8_t> g(colour ? w : 0);
  for (uint32_t y = 0; y < h; ++y) {
    // Rows are asked for strictly from top to bottom, because within a compressed strip a row can
    // be decoded only after those before it.
    if (TIFFReadScanline(t.get(), row.data(), y, 0) != 1) throw damaged;
    if (one_bit) {
      sink.bit_row(y, row.data(), photometric == PHOTOMETRIC_MINISBLACK);
    } else if (grey) {
      sink.grey_row(y, row.data());
    } else {
      colour_to_grey(row.data(), samples, w, g.data());
      sink.grey_row(y, g.data());
    }
  }
}

}  // namespace

std::optional<image_size> read_png_size(const std::vector<uint8_t>& f) {
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (f.size() < 8 + 8 + 13 || std::memcmp(f.data(), signature, 8) != 0 ||
      std::memcmp(f.data() + 12, "IHDR", 4) != 0 || big_endian32(f.data() + 8) != 13)
    return std::nullopt;
  // A header that fails its checksum is left to the ordinary reader, which says so.
  if (crc32(crc32(0, nullptr, 0), f.data() + 12, 17) != big_endian32(f.data() + 29))
    return std::nullopt;
  // The width stands at byte 16 and the height at byte 20: after the 8-byte signature come the
  // chunk's 4-byte length and 4-byte type.
  return image_size{big_endian32(f.data() + 16), big_endian32(f.data() + 20), 1};
}

std::optional<image_size> read_tiff_size(const std::vector<uint8_t>& f) {
  if (f.size() < 8 || !((f[0] == 'I' && f[1] == 'I') || (f[0] == 'M' && f[1] == 'M')))
    return std::nullopt;
  const memory_tiff t(f, "rm");
  if (t.get() == nullptr) return std::nullopt;
  uint32_t w = 0, h = 0;
  TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h);
  return image_size{w, h, TIFFNumberOfDirectories(t.get())};
}

huge_bitmap read_huge_png(const std::vector<uint8_t>& file, const std::string& name,
                          const binarize_options& options, bool invert, int* otsu_threshold) {
  const auto size = read_png_size(file);
  if (!size) throw failure(exit_unreadable_input, name, "not an image file");
  huge_bitmap b = blank_bitmap(size->width, size->height, name);
  png_layout layout;
  row_sink sink;
  sink.target_width = size->width;
  sink.invert = invert;
  sink.threshold = options.threshold;
  // Stops before the rows, with no target set. It finds out whether the file is 1-bit and rejects
  // an interlaced or damaged header before any pixel work.
  png_pass(file, name, sink, layout, false);
  b.one_bit = layout.channels == 0;
  // A 1-bit file has no grey levels to split, so it skips the histogram pass and leaves
  // `*otsu_threshold` untouched.
  if (options.otsu && !b.one_bit) {
    png_pass(file, name, sink, layout, true);
    sink.threshold = otsu_of(sink.histogram);
    if (otsu_threshold != nullptr) *otsu_threshold = sink.threshold;
  }
  // Setting the target switches the same sink from counting to writing; the histogram is not used
  // after this.
  sink.target = &b;
  png_pass(file, name, sink, layout, true);
  return b;
}

huge_bitmap read_huge_tiff(const std::vector<uint8_t>& file, const std::string& name,
                           const binarize_options& options, bool invert, int* otsu_threshold) {
  const auto size = read_tiff_size(file);
  if (!size)
    throw failure(exit_unreadable_input, name,
                  "cannot decode: truncated, damaged or unsupported TIFF file");
  huge_bitmap b = blank_bitmap(size->width, size->height, name);
  row_sink sink;
  sink.target_width = size->width;
  sink.invert = invert;
  sink.threshold = options.threshold;
  if (options.otsu) {
    sink.target = nullptr;
    tiff_pass(file, name, sink);
    // The sum is 0 for a 1-bit file, whose counting pass returned early. The threshold from the
    // options then stays and `*otsu_threshold` is not written.
    if (std::accumulate(sink.histogram.begin(), sink.histogram.end(), 0.0) > 0) {
      sink.threshold = otsu_of(sink.histogram);
      if (otsu_threshold != nullptr) *otsu_threshold = sink.threshold;
    }
  }
  sink.target = &b;
  tiff_pass(file, name, sink);
  return b;
}

std::optional<pbm_header> read_pbm_header(const std::vector<uint8_t>& f) {
  if (f.size() < 3 || f[0] != 'P' || (f[1] != '1' && f[1] != '4')) return std::nullopt;
  pbm_header h;
  h.plain = f[1] == '1';
  size_t at = 2;
  const auto w = number(f, at);
  // The second number is read only if the first was found. For "P4", a line end, "10 3" and a line
  // end, this gives 10 and 3, and the pixels start at byte 8.
  const auto ht = w ? number(f, at) : std::nullopt;
  if (!w || !ht || at >= f.size() || !blank(f[at])) return std::nullopt;
  h.width = *w;
  h.height = *ht;
  // Only a single blank is skipped, because in a P4 file the next byte is pixel data even if it
  // has the value of a space or of '#'.
  h.data_offset = at + 1;  // one blank ends the header
  return h;
}

huge_bitmap read_huge_pbm(std::vector<uint8_t>&& file, const pbm_header& h, const std::string& name,
                          bool invert) {
  if (h.width > INT32_MAX || h.height > INT32_MAX)
    throw failure(exit_processing_failed, name,
                  "image too large: " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                      " pixels, each side at most 2147483647");
  huge_bitmap b;
  b.image.width = h.width;
  b.image.height = h.height;
  b.image.stride = static_cast<size_t>((h.width + 7) / 8);
  const size_t bytes = b.image.stride * static_cast<size_t>(h.height);
  const int spare = static_cast<int>(h.width % 8);
  const auto pad = static_cast<uint8_t>(spare ? 0xFF >> spare : 0);
  const std::string damaged = "cannot decode: truncated, damaged or unsupported PNM file";
  if (!h.plain) {
    // The first test keeps the unsigned subtraction in the second from wrapping. Bytes after the
    // last row are accepted and ignored.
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
      // With `invert`, PBM's black 1 already is the background value, so only the spare bits need
      // setting.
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
      // P1 pixels need no blanks between them: "0110" is four pixels. Comments between pixels are
      // skipped too.
      skip_blanks(file, at);
      if (at >= file.size())
        throw failure(exit_unreadable_input, name,
                      damaged + " (pixels end at row " + std::to_string(y + 1) + " of " +
                          std::to_string(h.height) + ")");
      // `at` has moved past the character when the message below is made, so the byte number in it
      // counts from 1.
      const uint8_t c = file[at++];
      if (c != '0' && c != '1')
        throw failure(exit_unreadable_input, name,
                      damaged + " (not a pixel at byte " + std::to_string(at) + ")");
      if ((c == '1') != invert) row[x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
    }
  }
  // Frees the text, which takes at least one byte a pixel against one bit in the result.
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
  // Reached only by a format value outside the three cases.
  throw failure(exit_unwritable_output, name, "cannot encode the image");
}

int64_t count_object_pixels(const packed_image& image) {
  const int spare = static_cast<int>(image.width % 8);
  // For width 10 this is 0xC0, the two real pixels of the last byte; for a width divisible by 8
  // all eight bits count.
  const auto last = static_cast<uint8_t>(spare ? ~(0xFF >> spare) : 0xFF);
  int64_t n = 0;
  for (int64_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.bits + static_cast<size_t>(y) * image.stride;
    const size_t full = image.stride - 1;  // the last byte may hold spare bits
    size_t k = 0;
    // Eight bytes at a time: a row of a huge image is long.
    for (; k + 8 <= full; k += 8) {
      uint64_t word;
      // memcpy because a row may start at any address. The byte order of the word does not matter
      // to a count of bits.
      std::memcpy(&word, row + k, 8);
      // Objects are the 0 bits, so the complement is counted.
      n += std::popcount(~word);
    }
    for (; k < full; ++k) n += std::popcount(static_cast<uint8_t>(~row[k]));
    // The mask keeps spare bits out of the count whatever they hold. With width 10 and a last byte
    // of 0xBF, the complement 0x40 masked with 0xC0 gives one object pixel.
    n += std::popcount(static_cast<uint8_t>(~row[full] & last));
  }
  return n;
}

}  // namespace thin
