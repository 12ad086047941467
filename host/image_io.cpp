#include "image_io.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <png.h>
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
#include <set>
#include <string>

#include "errors.h"
#include "memory_tiff.h"
#include "messages.h"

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

// A libtiff message without the file name some of them begin with ("name:
// what"), which differs between the files libtiff is given: the memory
// `thin` reads from and the one Leptonica decodes from.
std::string report_core(const std::string& text) {
  const auto colon = text.find(": ");
  if (colon != std::string::npos && text.find(' ') >= colon) return text.substr(colon + 2);
  return text;
}

// What libtiff reports while Leptonica decodes a page. Leptonica turns
// libtiff's plain handlers off for every file it opens, and they are all it
// turns off: the extended handlers still hear every error and warning.
struct tiff_report {
  bool error;
  std::string module, text;
};
std::vector<tiff_report>& decode_reports() {
  static std::vector<tiff_report> reports;
  return reports;
}
void record_report(bool error, const char* module, const char* format, va_list args) {
  // A damaged strip gives a warning a row: the first few tell what is wrong.
  if (decode_reports().size() >= 16) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  decode_reports().push_back({error, module != nullptr ? module : "", text});
}
void record_error(thandle_t, const char* module, const char* format, va_list args) {
  record_report(true, module, format, args);
}
void record_warning(thandle_t, const char* module, const char* format, va_list args) {
  record_report(false, module, format, args);
}

// Where a TIFF file's directories link to one another, read from its bytes:
// libtiff does not say where a link it could not follow points, nor where a
// chain it stopped at loops back to.
class tiff_links {
 public:
  explicit tiff_links(const std::vector<uint8_t>& bytes)
      : bytes_(bytes),
        little_(bytes.size() > 1 && bytes[0] == 'I'),
        big_(bytes.size() > 3 && (little_ ? bytes[2] : bytes[3]) == 43) {}
  uint64_t header_size() const { return big_ ? 16 : 8; }
  // The header's link to the first directory.
  std::optional<uint64_t> first() const { return value(first_link(), link_size()); }
  // The link at the end of the directory that starts at `directory`.
  std::optional<uint64_t> after(uint64_t directory) const {
    const std::optional<uint64_t> at = link_of(directory);
    return at ? value(*at, link_size()) : std::nullopt;
  }
  // Where that link lies.
  std::optional<uint64_t> link_of(uint64_t directory) const {
    const std::optional<uint64_t> count = value(directory, big_ ? 8 : 2);
    if (!count || *count > bytes_.size()) return std::nullopt;
    const uint64_t at = directory + (big_ ? 8 : 2) + *count * (big_ ? 20 : 12);
    return value(at, link_size()) ? std::optional(at) : std::nullopt;
  }
  uint64_t first_link() const { return big_ ? 8 : 4; }
  int link_size() const { return big_ ? 8 : 4; }
  // Writes a link of `link_size` bytes at `at`, in the file's byte order.
  void put(std::vector<uint8_t>& bytes, uint64_t at, uint64_t link) const {
    const int size = link_size();
    for (int i = 0; i < size; ++i)
      bytes[size_t(at) + size_t(little_ ? i : size - 1 - i)] = uint8_t(link >> (8 * i));
  }
  // What is wrong with a link to `to` that libtiff could not follow, or ""
  // when the bytes show nothing wrong with where it points.
  std::string fault(uint64_t to, bool first_page) const {
    if (first_page && to == 0) return "the file's header links to no page";
    if (to < header_size())
      return "its directory would start at byte " + std::to_string(to) + ", inside the file's " +
             std::to_string(header_size()) + "-byte header";
    if (to >= bytes_.size()) return "its directory lies past the end of the file";
    if (!after(to)) return "its directory is cut short by the end of the file";
    return "";
  }

 private:
  std::optional<uint64_t> value(uint64_t at, int size) const {
    if (at > bytes_.size() || bytes_.size() - at < uint64_t(size)) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) {
      const uint64_t byte = bytes_[size_t(at) + size_t(little_ ? size - 1 - i : i)];
      v = v << 8 | byte;
    }
    return v;
  }
  const std::vector<uint8_t>& bytes_;
  bool little_, big_;
};

// PNG's checksum (CRC-32, as in ISO 3309) of `n` bytes.
uint32_t png_crc(const uint8_t* bytes, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= bytes[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// Whether the chunk after the signature is a whole IHDR whose checksum holds.
bool png_header_intact(const std::vector<uint8_t>& file) {
  constexpr size_t kChunk = 8, kEnd = kChunk + 4 + 4 + 13 + 4;
  if (file.size() < kEnd) return false;
  const auto be32 = [&file](size_t at) {
    return uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 | uint32_t(file[at + 2]) << 8 |
           uint32_t(file[at + 3]);
  };
  return be32(kChunk) == 13 && std::memcmp(file.data() + kChunk + 4, "IHDR", 4) == 0 &&
         png_crc(file.data() + kChunk + 4, 4 + 13) == be32(kChunk + 4 + 4 + 13);
}

// libpng refuses, by its own limits, wider or taller images than the plug-in
// takes (a million pixels each way, as Debian builds it); Leptonica has no
// way to raise them. Asked of libpng itself, as Leptonica's decoder will be.
void check_png_limits(int64_t w, int64_t h, const std::string& name) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) throw std::bad_alloc();
  const int64_t most_w = png_get_user_width_max(png), most_h = png_get_user_height_max(png);
  png_destroy_read_struct(&png, nullptr, nullptr);
  if (w <= most_w && h <= most_h) return;
  throw failure(exit_processing_failed, name,
                "image too large for libpng: " + std::to_string(w) + " x " + std::to_string(h) +
                    " pixels, where libpng's own limits are " + std::to_string(most_w) +
                    " pixels in width and " + std::to_string(most_h) + " in height");
}

// Bytes an uncompressed image of this size takes at the least, so a header
// that claims more than its file holds is refused before anything is
// allocated for it.
uint64_t packed_bytes(uint64_t w, uint64_t h, uint64_t bits_per_pixel) {
  return (w * bits_per_pixel + 7) / 8 * h;
}

}  // namespace

page_reader::page_reader(std::vector<uint8_t> file, const std::string& name)
    : file_(std::move(file)), name_(name) {
  static const bool counted = (setPixMemoryManager(pix_allocate, pix_release), true);
  (void)counted;
  static const bool heard =
      (TIFFSetErrorHandlerExt(record_error), TIFFSetWarningHandlerExt(record_warning), true);
  (void)heard;

  // The format sniffer looks at the first dozen bytes; give it zeros past a short file.
  std::vector<uint8_t> head(file_.begin(), file_.begin() + std::min<size_t>(file_.size(), 64));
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
    memory_tiff tiff(file_);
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
    const tiff_links links(file_);
    const std::optional<uint64_t> next =
        pages_.empty() ? links.first() : links.after(pages_.back().directory);
    if (!error.empty() || pages_.empty()) {
      // "page 3" without "of": the pages past a broken link are unknown.
      std::string where = pages_.empty() && error.empty()
                              ? std::string()
                              : ", page " + std::to_string(pages_.size() + 1);
      const std::string fault = next ? links.fault(*next, pages_.empty()) : std::string();
      if (!fault.empty())
        where += " (" + fault + ")";
      else if (!error.empty())
        where += " (libtiff: " + error + ")";
      throw failure(exit_unreadable_input, name, damaged_ + where);
    }
    // libtiff ends the chain, without an error, where it comes back to a page
    // already passed: every page is read once, and the file is not what its
    // writer meant.
    const size_t n = pages_.size();
    for (size_t k = 0; next && *next != 0 && k < n; ++k) {
      if (pages_[k].directory != *next) continue;
      print_message(
          name, "warning: its chain of pages loops: page " + std::to_string(n) + " links back to " +
                    (k + 1 == n ? std::string("itself") : "page " + std::to_string(k + 1)) +
                    (n == 1 ? "; its one page is thinned once"
                            : "; pages 1 to " + std::to_string(n) + " are each thinned once"));
      break;
    }
    // Errors given while the directories were read are no damage when they
    // come again as a page is decoded.
    for (const std::string& e : tiff.every_error()) forgiven_.insert(report_core(e));
    return;
  }

  // Leptonica reads a PNG file's size from its header chunk unchecked; libpng
  // checks the chunk only as it decodes. A damaged size must not pass for a
  // huge image.
  if (format == IFF_PNG && !png_header_intact(file_))
    throw failure(exit_unreadable_input, name,
                  damaged_ + " (its header chunk, IHDR, fails its checksum or is cut short)");

  // Leptonica refuses buffers shorter than its sniffer's dozen bytes, and a
  // PBM file of a pixel or two is that short. Blanks after the magic number
  // change nothing in a PNM file.
  constexpr size_t kShortest = 16;
  if (format == IFF_PNM && file_.size() < kShortest) {
    padded_.assign(file_.begin(), file_.begin() + 2);
    padded_.insert(padded_.end(), kShortest - file_.size(), ' ');
    padded_.insert(padded_.end(), file_.begin() + 2, file_.end());
  }
  l_int32 w = 0, h = 0, bps = 0, spp = 0, cmap = 0, f = 0;
  {
    stderr_muted mute;
    if (pixReadHeaderMem(bytes().data(), bytes().size(), &f, &w, &h, &bps, &spp, &cmap) != 0)
      throw failure(exit_unreadable_input, name, damaged_ + stderr_muted::reason());
  }
  check_size(w, h, name);
  if (format == IFF_PNG) check_png_limits(w, h, name);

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

namespace {

// Leptonica opens the file anew for each page, and libtiff then finds the
// page's place in the chain by walking it from the first page: every page
// before, each time. For as long as it lives, the header links to the page
// and the page to no other, so the walk is one step and every report libtiff
// gives concerns this page.
class page_alone {
 public:
  page_alone(std::vector<uint8_t>& file, uint64_t directory)
      : file_(file), links_(file), first_(links_.first_link()), last_(links_.link_of(directory)) {
    const int n = links_.link_size();
    saved_first_.assign(file.begin() + long(first_), file.begin() + long(first_) + n);
    links_.put(file, first_, directory);
    if (last_) {
      saved_last_.assign(file.begin() + long(*last_), file.begin() + long(*last_) + n);
      links_.put(file, *last_, 0);
    }
  }
  ~page_alone() {
    if (last_) std::copy(saved_last_.begin(), saved_last_.end(), file_.begin() + long(*last_));
    std::copy(saved_first_.begin(), saved_first_.end(), file_.begin() + long(first_));
  }
  page_alone(const page_alone&) = delete;
  page_alone& operator=(const page_alone&) = delete;

 private:
  std::vector<uint8_t>& file_;
  tiff_links links_;
  uint64_t first_;
  std::optional<uint64_t> last_;
  std::vector<uint8_t> saved_first_, saved_last_;
};

// The first of libtiff's reports while a page was decoded that says its
// pixels are damaged, or "": any error but those the page's directory gave
// already, and the CCITT decoders' warnings, with which they fill in rows
// whose codes do not add up to the width or stop short.
std::string decode_damage(const std::set<std::string>& forgiven) {
  for (const tiff_report& r : decode_reports()) {
    const bool fax = r.module.rfind("Fax", 0) == 0;
    if ((r.error && forgiven.count(report_core(r.text)) == 0) || (!r.error && fax))
      return r.module.empty() ? r.text : r.module + ": " + r.text;
  }
  return "";
}

}  // namespace

pix_ptr page_reader::read(size_t index) {
  stderr_muted mute;
  Pix* pix = nullptr;
  if (tiff_) {
    size_t offset = pages_.at(index).directory;
    const page_alone alone(file_, offset);
    decode_reports().clear();
    pix = pixReadMemFromMultipageTiff(bytes().data(), bytes().size(), &offset);
  } else {
    pix = pixReadMem(bytes().data(), bytes().size());
  }
  if (pix == nullptr && mute.ran_out_of_memory())
    throw failure(exit_processing_failed, name_, "out of memory" + page_text(index));
  pix_ptr page(pix);
  // A page decoded from damaged data is refused as one not decoded: its
  // filled-in rows are no picture of what was scanned.
  const std::string damage = tiff_ ? decode_damage(forgiven_) : std::string();
  if (pix == nullptr || !damage.empty()) {
    std::string why = stderr_muted::reason();
    if (!damage.empty() && (pix != nullptr || why.empty())) why = " (libtiff: " + damage + ")";
    throw failure(exit_unreadable_input, name_, damaged_ + page_text(index) + why);
  }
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

// One TIFF file open from the first page to the last, each page's directory
// written after its strip: libtiff links a new page to the last one it
// wrote, where reopening the file for each page made it walk every page
// before. The file grows in memory, and each libtiff write either lands
// there or fails the page.
page_writer::page_writer(out_format f, std::string name) : format_(f), name_(std::move(name)) {}

page_writer::~page_writer() = default;

void page_writer::add(Pix* page) {
  const failure cannot(exit_unwritable_output, name_, "cannot encode the image");
  if (format_ == out_format::tiff) {
    if (!tiff_) tiff_ = std::make_unique<memory_tiff>();
    TIFF* tif = tiff_->get();
    if (tif == nullptr) tiff_failed();
    const auto w = uint32_t(pixGetWidth(page)), h = uint32_t(pixGetHeight(page));
    // The tags Leptonica's own G4 writer gives a page; 300 dpi is its
    // resolution for an image that names none.
    const float x_dpi = pixGetXRes(page) > 0 ? float(pixGetXRes(page)) : 300.0f;
    const float y_dpi = pixGetYRes(page) > 0 ? float(pixGetYRes(page)) : 300.0f;
    const bool tagged =
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h) &&
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1) &&
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&  // 1 is black
        TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h) &&
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, x_dpi) &&
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, y_dpi);
    if (!tagged) tiff_failed();
    // Leptonica's rows, 1 for black in 32-bit words whose most significant
    // bit is the leftmost pixel, become bytes of the same order.
    const l_uint32* data = pixGetData(page);
    const l_int32 wpl = pixGetWpl(page);
    std::vector<uint8_t> row((size_t(w) + 7) / 8);
    for (uint32_t y = 0; y < h; ++y) {
      const l_uint32* line = data + size_t(y) * size_t(wpl);
      for (size_t k = 0; k < row.size(); ++k)
        row[k] = static_cast<uint8_t>(line[k >> 2] >> (24 - 8 * (k & 3)));
      if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) tiff_failed();
    }
    if (!TIFFWriteDirectory(tif)) tiff_failed();
    ++pages_;
    return;
  }
  if (pages_ != 0) throw cannot;  // PNG and PBM hold one page; the caller checks first
  stderr_muted mute;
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
  if (!tiff_) return std::move(single_);
  if (tiff_->get() == nullptr) tiff_failed();
  if (!tiff_->close() || !tiff_->error().empty() || tiff_->out_of_memory()) tiff_failed();
  return std::move(tiff_->written());
}

void page_writer::tiff_failed() const {
  if (tiff_->out_of_memory()) throw std::bad_alloc();
  throw failure(
      exit_unwritable_output, name_,
      "cannot encode the image" +
          (tiff_->error().empty() ? std::string() : " (libtiff: " + tiff_->error() + ")"));
}

}  // namespace thin
