#include "image_io.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "errors.h"

namespace thin {
namespace {

// Set when Leptonica could not get memory for an image's pixels.
bool& pix_allocation_failed() {
  static bool failed = false;
  return failed;
}
void* pix_allocate(size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) pix_allocation_failed() = true;
  return p;
}
void pix_release(void* p) { std::free(p); }

// libpng, libtiff and libjpeg print their own complaints on standard error
// while Leptonica decodes or encodes; `thin` reports each problem in one line
// of its own, so their text is caught for the length of the call, and read
// only to tell a decoder that ran out of memory from a damaged file.
// Leptonica's own first error is kept: it often names what the file holds
// that cannot be read ("tiled format is not supported"), which "damaged"
// alone would hide.
class stderr_muted {
 public:
  stderr_muted() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    caught_ = memfd_create("thin-stderr", MFD_CLOEXEC);
    int sink = caught_ >= 0 ? caught_ : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && sink >= 0) dup2(sink, STDERR_FILENO);
    if (sink >= 0 && sink != caught_) close(sink);
    first_error().clear();
    pix_allocation_failed() = false;
    leptSetStderrHandler(keep_first_error);
    severity_ = setMsgSeverity(L_SEVERITY_ERROR);
  }
  ~stderr_muted() {
    setMsgSeverity(severity_);
    leptSetStderrHandler(nullptr);  // Leptonica's default: standard error
    std::fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
    if (caught_ >= 0) close(caught_);
  }
  stderr_muted(const stderr_muted&) = delete;
  stderr_muted& operator=(const stderr_muted&) = delete;

  // " (Leptonica: why)" when Leptonica gave a reason, else nothing.
  static std::string reason() {
    return first_error().empty() ? std::string() : " (Leptonica: " + first_error() + ")";
  }

  // Whether a failed call failed for want of memory: Leptonica's allocation
  // of the pixels, its other allocations ("... alloc fail ..."), or those of
  // libpng ("Out of memory"), libjpeg ("Insufficient memory") and libtiff.
  bool ran_out_of_memory() const {
    if (pix_allocation_failed() || first_error().find("alloc fail") != std::string::npos)
      return true;
    if (caught_ < 0) return false;
    std::fflush(stderr);
    char text[4096];
    const ssize_t n = pread(caught_, text, sizeof text - 1, 0);
    if (n <= 0) return false;
    text[n] = '\0';
    return std::strstr(text, "Out of memory") != nullptr ||
           std::strstr(text, "Insufficient memory") != nullptr;
  }

 private:
  static std::string& first_error() {
    static std::string text;
    return text;
  }
  // Messages come as "Error in function: what\n"; infos and warnings are not reasons.
  static void keep_first_error(const char* message) {
    static constexpr char kError[] = "Error in ";
    if (!first_error().empty() || std::strncmp(message, kError, sizeof kError - 1) != 0) return;
    const char* what = std::strstr(message, ": ");
    std::string text = what != nullptr ? what + 2 : message + sizeof kError - 1;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    first_error() = text;
  }

  int saved_ = -1;
  int caught_ = -1;
  l_int32 severity_ = L_SEVERITY_NONE;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

const char* format_label(l_int32 format) {
  if (format == IFF_PNG) return "PNG";
  if (L_FORMAT_IS_TIFF(format)) return "TIFF";
  if (format == IFF_JFIF_JPEG) return "JPEG";
  if (format == IFF_PNM) return "PNM";
  if (format == IFF_BMP) return "BMP";
  if (format == IFF_GIF) return "GIF";
  if (format == IFF_WEBP) return "WebP";
  if (format == IFF_JP2) return "JPEG 2000";
  return "image";
}

// The plug-in keeps width x height, and stride x height, in signed 32-bit fields.
void check_size(int64_t w, int64_t h, const std::string& name) {
  if (w < 1 || h < 1)
    throw failure(exit_unreadable_input, name,
                  "image has no pixels (" + std::to_string(w) + " x " + std::to_string(h) + ")");
  if (w * h > INT32_MAX)
    throw failure(exit_processing_failed, name,
                  "image too large: " + std::to_string(w) + " x " + std::to_string(h) +
                      " pixels, the plug-in takes at most 2147483647");
}

}  // namespace

void pix_deleter::operator()(Pix* p) const { pixDestroy(&p); }

std::optional<out_format> format_from_name(const std::string& name) {
  const std::string n = lower(name);
  if (n == "png") return out_format::png;
  if (n == "tif" || n == "tiff") return out_format::tiff;
  if (n == "pbm") return out_format::pbm;
  return std::nullopt;
}

std::optional<out_format> format_from_extension(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  return format_from_name(path.substr(dot + 1));
}

const char* extension_of(out_format f) {
  switch (f) {
    case out_format::png:
      return ".png";
    case out_format::tiff:
      return ".tif";
    case out_format::pbm:
      return ".pbm";
  }
  return "";
}

std::vector<uint8_t> read_input(const std::string& path) {
  const bool from_stdin = path == "-";
  const std::string name = from_stdin ? "standard input" : path;
  int fd = from_stdin ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw failure(exit_unreadable_input, name, std::strerror(errno));
  struct stat st = {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!from_stdin) close(fd);
    throw failure(exit_unreadable_input, name, "is a directory");
  }
  std::vector<uint8_t> bytes;
  if (S_ISREG(st.st_mode) && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      if (!from_stdin) close(fd);
      throw failure(exit_unreadable_input, name, std::strerror(e));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  if (!from_stdin) close(fd);
  if (bytes.empty()) throw failure(exit_unreadable_input, name, "empty file");
  return bytes;
}

namespace {

// libtiff over the bytes in memory, its messages caught rather than printed.
class tiff_file {
 public:
  explicit tiff_file(const std::vector<uint8_t>& bytes) : bytes_(bytes) {
    // Leptonica opens TIFF files through libtiff too; its own reasons are
    // what `thin` reports, so libtiff's process-wide handlers print nothing.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, keep_error, this);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignore, nullptr);
    tif_ = TIFFClientOpenExt("", "r", this, read, write, seek, close, size, map, unmap, options);
    TIFFOpenOptionsFree(options);
  }
  ~tiff_file() {
    if (tif_ != nullptr) TIFFClose(tif_);
  }
  tiff_file(const tiff_file&) = delete;
  tiff_file& operator=(const tiff_file&) = delete;

  TIFF* get() const { return tif_; }
  // libtiff's first error since the last `forget_errors`, or "".
  const std::string& error() const { return error_; }
  void forget_errors() {
    error_.clear();
    missing_ = false;
  }
  // Whether that error was a directory that is not there to read (a chain
  // pointing past the end of the file, or a directory cut short).
  bool missing_directory() const { return missing_; }

 private:
  static tiff_file& self(thandle_t h) { return *static_cast<tiff_file*>(h); }
  static tmsize_t read(thandle_t h, void* to, tmsize_t n) {
    tiff_file& t = self(h);
    if (n < 0 || t.at_ >= t.bytes_.size()) return 0;
    const size_t k = std::min<size_t>(size_t(n), t.bytes_.size() - size_t(t.at_));
    std::memcpy(to, t.bytes_.data() + t.at_, k);
    t.at_ += k;
    return tmsize_t(k);
  }
  static tmsize_t write(thandle_t, void*, tmsize_t) { return -1; }
  static toff_t seek(thandle_t h, toff_t offset, int whence) {
    tiff_file& t = self(h);
    const toff_t base = whence == SEEK_CUR ? t.at_ : whence == SEEK_END ? t.bytes_.size() : 0;
    t.at_ = base + offset;
    return t.at_;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t h) { return self(h).bytes_.size(); }
  // The bytes are in memory already: libtiff may read them in place.
  static int map(thandle_t h, void** base, toff_t* length) {
    *base = const_cast<uint8_t*>(self(h).bytes_.data());
    *length = self(h).bytes_.size();
    return 1;
  }
  static void unmap(thandle_t, void*, toff_t) {}
  static int keep_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    tiff_file& t = *static_cast<tiff_file*>(user);
    if (!t.error_.empty()) return 1;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    t.error_ = text;
    // Client files are named "": libtiff's "name: what" becomes ": what".
    if (t.error_.rfind(": ", 0) == 0) t.error_.erase(0, 2);
    t.missing_ = module != nullptr && std::strcmp(module, "TIFFFetchDirectory") == 0;
    return 1;
  }
  static int ignore(TIFF*, void*, const char*, const char*, va_list) { return 1; }

  const std::vector<uint8_t>& bytes_;
  toff_t at_ = 0;
  TIFF* tif_ = nullptr;
  std::string error_;
  bool missing_ = false;
};

// Bytes an uncompressed image of this size takes at the least, so a header
// that claims more than its file holds is refused before anything is
// allocated for it.
uint64_t packed_bytes(uint64_t w, uint64_t h, uint64_t bits_per_pixel) {
  return (w * bits_per_pixel + 7) / 8 * h;
}

}  // namespace

page_reader::page_reader(const std::vector<uint8_t>& file, const std::string& name)
    : file_(file), name_(name) {
  static const bool counted = (setPixMemoryManager(pix_allocate, pix_release), true);
  (void)counted;

  // The format sniffer looks at the first dozen bytes; give it zeros past a short file.
  std::vector<uint8_t> head(file.begin(), file.begin() + std::min<size_t>(file.size(), 64));
  head.resize(64, 0);
  l_int32 format = IFF_UNKNOWN;
  findFileFormatBuffer(head.data(), &format);
  if (format == IFF_UNKNOWN) throw failure(exit_unreadable_input, name, "not an image file");
  damaged_ = std::string("cannot decode: truncated, damaged or unsupported ") +
             format_label(format) + " file";
  // `page` counts from 1; the first page, or the one image of a file, goes unnamed.
  const auto too_short = [&](int64_t w, int64_t h, uint64_t needed, size_t page) {
    return failure(exit_unreadable_input, name,
                   damaged_ + (page > 1 ? ", page " + std::to_string(page) : std::string()) +
                       " (its header claims " + std::to_string(w) + " x " +
                       std::to_string(h) + " pixels, " + std::to_string(needed) +
                       " bytes, in a file of " + std::to_string(file_.size()) + ")");
  };

  if (L_FORMAT_IS_TIFF(format)) {
    tiff_ = true;
    tiff_file tiff(file_);
    // Each directory in turn; libtiff stops at a chain that comes back to a
    // page it has passed, and reports one that points past the end.
    for (bool more = tiff.get() != nullptr; more; more = TIFFReadDirectory(tiff.get()) != 0) {
      uint32_t w = 0, h = 0;
      uint16_t bits = 1, samples = 1, compression = COMPRESSION_NONE;
      TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &w);
      TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &h);
      TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
      TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
      TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
      check_size(w, h, name);
      const uint64_t needed = packed_bytes(w, h, uint64_t(bits) * samples);
      if (compression == COMPRESSION_NONE && needed > file_.size())
        throw too_short(w, h, needed, pages_.size() + 1);
      pages_.push_back({TIFFCurrentDirOffset(tiff.get())});
      tiff.forget_errors();  // complaints about a page libtiff could still read
    }
    const std::string error = tiff.error();
    if (!error.empty() || pages_.empty()) {
      // "page 3" without "of": the pages past a broken link are unknown.
      std::string where = pages_.empty() && error.empty()
                              ? std::string()
                              : ", page " + std::to_string(pages_.size() + 1);
      if (tiff.missing_directory())
        where += " (its directory lies past the end of the file)";
      else if (!error.empty())
        where += " (libtiff: " + error + ")";
      throw failure(exit_unreadable_input, name, damaged_ + where);
    }
    return;
  }

  // Leptonica refuses buffers shorter than its sniffer's dozen bytes, and a
  // PBM file of a pixel or two is that short. Blanks after the magic number
  // change nothing in a PNM file.
  constexpr size_t kShortest = 16;
  if (format == IFF_PNM && file.size() < kShortest) {
    padded_.assign(file.begin(), file.begin() + 2);
    padded_.insert(padded_.end(), kShortest - file.size(), ' ');
    padded_.insert(padded_.end(), file.begin() + 2, file.end());
  }
  l_int32 w = 0, h = 0, bps = 0, spp = 0, cmap = 0, f = 0;
  {
    stderr_muted mute;
    if (pixReadHeaderMem(bytes().data(), bytes().size(), &f, &w, &h, &bps, &spp, &cmap) != 0)
      throw failure(exit_unreadable_input, name, damaged_ + stderr_muted::reason());
  }
  check_size(w, h, name);

  // Uncompressed formats: the file's size bounds the pixels. (Leptonica
  // checks a BMP file's size against its header itself.)
  uint64_t needed = 0;
  if (format == IFF_PNM) {
    const char kind = static_cast<char>(file_[1]);
    if (kind >= '1' && kind <= '3')  // text: at least one character a sample
      needed = uint64_t(w) * uint64_t(h) * uint64_t(std::max(spp, 1));
    else
      needed = packed_bytes(w, h, uint64_t(std::max(bps, 1)) * uint64_t(std::max(spp, 1)));
  }
  if (needed > file_.size()) throw too_short(w, h, needed, 0);
  pages_.push_back({});
}

page_reader::~page_reader() = default;

std::string page_reader::page_text(size_t index) const {
  if (pages_.size() == 1) return std::string();
  return ", page " + std::to_string(index + 1) + " of " + std::to_string(pages_.size());
}

pix_ptr page_reader::read(size_t index) {
  stderr_muted mute;
  Pix* pix = nullptr;
  if (tiff_) {
    size_t offset = pages_.at(index).directory;
    pix = pixReadMemFromMultipageTiff(bytes().data(), bytes().size(), &offset);
  } else {
    pix = pixReadMem(bytes().data(), bytes().size());
  }
  if (pix == nullptr && mute.ran_out_of_memory())
    throw failure(exit_processing_failed, name_, "out of memory" + page_text(index));
  if (pix == nullptr)
    throw failure(exit_unreadable_input, name_,
                  damaged_ + page_text(index) + stderr_muted::reason());
  pix_ptr page(pix);
  // The decoder's size, whatever the header said.
  check_size(pixGetWidth(pix), pixGetHeight(pix), name_);
  return page;
}

pix_ptr to_binary(Pix* pix, const binarize_options& options, int* otsu_threshold) {
  if (pixGetDepth(pix) == 1 && pixGetColormap(pix) == nullptr) return pix_ptr(pixClone(pix));
  // A colour map says what each index looks like, whatever the depth: the
  // pixels are read through it, into grey, colour, or colour with alpha when
  // the map holds transparent entries. Even a 1-bit map goes through grey, as
  // its index 1 may be white, where Leptonica's own 1-bit meaning is black.
  pix_ptr plain;
  if (PIXCMAP* cmap = pixGetColormap(pix)) {
    l_int32 colour = 0, opaque = 1;
    pixcmapHasColor(cmap, &colour);
    pixcmapIsOpaque(cmap, &opaque);
    plain.reset(pixRemoveColormap(pix, !opaque  ? REMOVE_CMAP_WITH_ALPHA
                                       : colour ? REMOVE_CMAP_TO_FULL_COLOR
                                                : REMOVE_CMAP_TO_GRAYSCALE));
  } else {
    plain.reset(pixClone(pix));
  }
  if (!plain) throw std::bad_alloc();
  pix = plain.get();
  // Transparent parts count as the white paper they lie on.
  pix_ptr flat(pixGetSpp(pix) == 4 && pixGetDepth(pix) == 32 ? pixAlphaBlendUniform(pix, 0xffffff00)
                                                             : pixClone(pix));
  if (!flat) throw std::bad_alloc();
  pix_ptr grey(pixConvertTo8(flat.get(), 0));
  if (!grey) throw std::bad_alloc();
  Pix* binary = nullptr;
  if (options.otsu) {
    // One tile covering the whole image: a global Otsu threshold.
    const l_int32 sx = std::max<l_int32>(16, pixGetWidth(grey.get()));
    const l_int32 sy = std::max<l_int32>(16, pixGetHeight(grey.get()));
    Pix* threshold = nullptr;
    pixOtsuAdaptiveThreshold(grey.get(), sx, sy, 0, 0, 0.0f, &threshold, &binary);
    l_uint32 level = 0;
    if (threshold != nullptr && otsu_threshold != nullptr &&
        pixGetPixel(threshold, 0, 0, &level) == 0)
      *otsu_threshold = static_cast<int>(level);
    pixDestroy(&threshold);
  } else {
    binary = pixThresholdToBinary(grey.get(), options.threshold);
  }
  if (binary == nullptr) throw std::bad_alloc();
  return pix_ptr(binary);
}

page_writer::page_writer(out_format f, std::string name) : format_(f), name_(std::move(name)) {}

page_writer::~page_writer() {
  if (tiff_ != nullptr) std::fclose(tiff_);
}

void page_writer::add(Pix* page) {
  const failure cannot(exit_unwritable_output, name_, "cannot encode the image");
  stderr_muted mute;
  if (format_ == out_format::tiff) {
    // Appended page by page, as Leptonica's own multi-page writer does, but
    // without holding every page's pixels until the end.
    if (tiff_ == nullptr && (tiff_ = std::tmpfile()) == nullptr)
      throw failure(exit_unwritable_output, name_,
                    std::string("cannot make a temporary file: ") + std::strerror(errno));
    if (pixWriteStreamTiffWA(tiff_, page, IFF_TIFF_G4, pages_ == 0 ? "w" : "a") != 0) {
      if (mute.ran_out_of_memory()) throw std::bad_alloc();
      throw cannot;
    }
    ++pages_;
    return;
  }
  if (pages_ != 0) throw cannot;  // PNG and PBM hold one page; the caller checks first
  l_uint8* data = nullptr;
  size_t size = 0;
  const l_ok bad = pixWriteMem(&data, &size, page, format_ == out_format::png ? IFF_PNG : IFF_PNM);
  if (bad != 0 || data == nullptr) {
    lept_free(data);
    if (mute.ran_out_of_memory()) throw std::bad_alloc();
    throw cannot;
  }
  single_.assign(data, data + size);
  lept_free(data);
  ++pages_;
}

std::vector<uint8_t> page_writer::finish() {
  if (pages_ == 0) throw failure(exit_unwritable_output, name_, "cannot encode the image");
  if (tiff_ == nullptr) return std::move(single_);
  std::vector<uint8_t> out;
  if (std::fflush(tiff_) == 0 && std::fseek(tiff_, 0, SEEK_END) == 0) {
    const long size = std::ftell(tiff_);
    if (size > 0) {
      out.resize(size_t(size));
      std::rewind(tiff_);
      if (std::fread(out.data(), 1, out.size(), tiff_) != out.size()) out.clear();
    }
  }
  if (out.empty())
    throw failure(exit_unwritable_output, name_,
                  std::string("cannot read back the encoded pages: ") + std::strerror(errno));
  return out;
}

}  // namespace thin
