#include "image_io.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "errors.h"

namespace thin {
namespace {

// libpng, libtiff and libjpeg print their own complaints on standard error
// while Leptonica decodes or encodes; `thin` reports each problem in one line
// of its own, so they are muted for the length of the call. Leptonica's own
// first error is kept: it often names what the file holds that cannot be read
// ("tiled format is not supported"), which "damaged" alone would hide.
class stderr_muted {
 public:
  stderr_muted() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
    first_error().clear();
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
  }
  stderr_muted(const stderr_muted&) = delete;
  stderr_muted& operator=(const stderr_muted&) = delete;

  // " (Leptonica: why)" when Leptonica gave a reason, else nothing.
  static std::string reason() {
    return first_error().empty() ? std::string() : " (Leptonica: " + first_error() + ")";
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

// What a TIFF file's chain of page directories says: how many pages it holds
// in full, and whether the chain then points past the end of the file (a file
// cut short). A chain that comes back to a page it has passed ends there, as
// libtiff reads it.
struct tiff_chain {
  int64_t pages = 0;
  bool cut = false;
};

tiff_chain tiff_directories(const std::vector<uint8_t>& b) {
  tiff_chain chain;
  if (b.size() < 8 || (b[0] != 'I' && b[0] != 'M')) return chain;
  const bool little = b[0] == 'I';
  const auto read = [&](uint64_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      const uint64_t byte = b[size_t(at) + size_t(little ? i : bytes - 1 - i)];
      v |= byte << (8 * i);
    }
    return v;
  };
  const bool big = read(2, 2) == 43;  // BigTIFF: 64-bit offsets and counts
  if (!big && read(2, 2) != 42) return chain;
  if (big && b.size() < 16) return chain;
  const int count_bytes = big ? 8 : 2, entry_bytes = big ? 20 : 12, link_bytes = big ? 8 : 4;
  uint64_t at = big ? read(8, 8) : read(4, 4);
  std::set<uint64_t> seen;
  while (at != 0 && seen.insert(at).second) {
    const uint64_t size = b.size();
    if (at > size || size - at < uint64_t(count_bytes)) {
      chain.cut = true;
      break;
    }
    const uint64_t entries = read(at, count_bytes);
    const uint64_t room = size - at - uint64_t(count_bytes);
    if (entries > room / uint64_t(entry_bytes) ||
        room - entries * uint64_t(entry_bytes) < uint64_t(link_bytes)) {
      chain.cut = true;
      break;
    }
    ++chain.pages;
    at = read(at + uint64_t(count_bytes) + entries * uint64_t(entry_bytes), link_bytes);
  }
  return chain;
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

std::vector<pix_ptr> decode_pages(const std::vector<uint8_t>& file, const std::string& name) {
  // The format sniffer looks at the first dozen bytes; give it zeros past a short file.
  std::vector<uint8_t> head(file.begin(), file.begin() + std::min<size_t>(file.size(), 64));
  head.resize(64, 0);
  l_int32 format = IFF_UNKNOWN;
  findFileFormatBuffer(head.data(), &format);
  if (format == IFF_UNKNOWN) throw failure(exit_unreadable_input, name, "not an image file");

  // Leptonica refuses buffers shorter than its sniffer's dozen bytes, and a
  // PBM file of a pixel or two is that short. Blanks after the magic number
  // change nothing in a PNM file.
  constexpr size_t kShortest = 16;
  std::vector<uint8_t> padded;
  if (format == IFF_PNM && file.size() < kShortest) {
    padded.assign(file.begin(), file.begin() + 2);
    padded.insert(padded.end(), kShortest - file.size(), ' ');
    padded.insert(padded.end(), file.begin() + 2, file.end());
  }
  const std::vector<uint8_t>& bytes = padded.empty() ? file : padded;

  const std::string damaged =
      std::string("cannot decode: truncated, damaged or unsupported ") + format_label(format) +
      " file";
  l_int32 w = 0, h = 0, bps = 0, spp = 0, cmap = 0, f = 0;
  {
    stderr_muted mute;
    if (pixReadHeaderMem(bytes.data(), bytes.size(), &f, &w, &h, &bps, &spp, &cmap) != 0)
      throw failure(exit_unreadable_input, name, damaged + stderr_muted::reason());
  }
  check_size(w, h, name);

  std::vector<pix_ptr> pages;
  if (L_FORMAT_IS_TIFF(format)) {
    // Page by page: Leptonica's own multi-page reader tries a page it cannot
    // decode again and again, and skips a bad last page without a word.
    const tiff_chain chain = tiff_directories(bytes);
    // "page 2 of 3", or only "page 2" when the file is cut short after page 1.
    const auto page_text = [&](int64_t page) {
      if (chain.pages == 1 && !chain.cut) return std::string();
      return ", page " + std::to_string(page) +
             (chain.cut ? std::string() : " of " + std::to_string(chain.pages));
    };
    const std::string past_the_end = " (its directory lies past the end of the file)";
    if (chain.pages < 1)
      throw failure(exit_unreadable_input, name,
                    damaged + (chain.cut ? page_text(1) + past_the_end : std::string()));
    size_t offset = 0;
    for (int64_t page = 1; page <= chain.pages; ++page) {
      stderr_muted mute;
      Pix* pix = offset == 0 && page > 1
                     ? nullptr
                     : pixReadMemFromMultipageTiff(bytes.data(), bytes.size(), &offset);
      if (pix == nullptr)
        throw failure(exit_unreadable_input, name,
                      damaged + page_text(page) + stderr_muted::reason());
      pages.emplace_back(pix);
    }
    // A file cut short in the middle of its chain of pages.
    if (chain.cut)
      throw failure(exit_unreadable_input, name,
                    damaged + page_text(chain.pages + 1) + past_the_end);
  } else {
    Pix* pix = nullptr;
    {
      stderr_muted mute;
      pix = pixReadMem(bytes.data(), bytes.size());
      if (pix == nullptr)
        throw failure(exit_unreadable_input, name, damaged + stderr_muted::reason());
    }
    pages.emplace_back(pix);
  }
  for (const pix_ptr& p : pages) {
    if (!p) throw failure(exit_unreadable_input, name, damaged);
    check_size(pixGetWidth(p.get()), pixGetHeight(p.get()), name);
  }
  return pages;
}

pix_ptr to_binary(Pix* pix, const binarize_options& options, int* otsu_threshold) {
  if (pixGetDepth(pix) == 1 && pixGetColormap(pix) == nullptr) return pix_ptr(pixClone(pix));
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

bitmap to_plugin_bits(Pix* binary, bool invert) {
  bitmap b;
  b.width = pixGetWidth(binary);
  b.height = pixGetHeight(binary);
  b.stride = (b.width + 7) / 8;
  b.bits.reset(new uint8_t[static_cast<size_t>(b.stride) * static_cast<size_t>(b.height)]);
  const l_uint32* data = pixGetData(binary);
  const l_int32 wpl = pixGetWpl(binary);
  const int rest = b.width % 8;
  const uint8_t pad = rest ? static_cast<uint8_t>(0xFF >> rest) : 0;
  for (int32_t y = 0; y < b.height; ++y) {
    const l_uint32* line = data + static_cast<size_t>(y) * wpl;
    uint8_t* out = b.bits.get() + static_cast<size_t>(y) * b.stride;
    for (int32_t k = 0; k < b.stride; ++k) {
      // Taken from the word's value, so the words' byte order in memory does not matter.
      auto byte = static_cast<uint8_t>(line[k >> 2] >> (24 - 8 * (k & 3)));
      out[k] = invert ? byte : static_cast<uint8_t>(~byte);
    }
    if (pad) out[b.stride - 1] |= pad;
  }
  return b;
}

pix_ptr from_plugin_bits(const uint8_t* bits, int32_t width, int32_t height, int32_t stride,
                         bool invert) {
  pix_ptr pix(pixCreate(width, height, 1));  // cleared to 0
  if (!pix) throw std::bad_alloc();
  l_uint32* data = pixGetData(pix.get());
  const l_int32 wpl = pixGetWpl(pix.get());
  const int32_t bytes = (width + 7) / 8;
  const int rest = width % 8;
  const auto keep = static_cast<uint8_t>(rest ? ~(0xFF >> rest) : 0xFF);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* in = bits + static_cast<size_t>(y) * stride;
    l_uint32* line = data + static_cast<size_t>(y) * wpl;
    for (int32_t k = 0; k < bytes; ++k) {
      auto byte = invert ? in[k] : static_cast<uint8_t>(~in[k]);
      if (k == bytes - 1) byte &= keep;
      line[k >> 2] |= static_cast<l_uint32>(byte) << (24 - 8 * (k & 3));
    }
  }
  return pix;
}

int64_t count_object_pixels(const uint8_t* bits, int32_t width, int32_t height, int32_t stride) {
  const int32_t bytes = (width + 7) / 8;
  const int rest = width % 8;
  const auto last = static_cast<uint8_t>(rest ? ~(0xFF >> rest) : 0xFF);
  int64_t n = 0;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = bits + static_cast<size_t>(y) * stride;
    for (int32_t k = 0; k < bytes; ++k) {
      auto object = static_cast<uint8_t>(~row[k]);
      if (k == bytes - 1) object &= last;
      n += std::popcount(object);
    }
  }
  return n;
}

std::vector<uint8_t> encode_pages(const std::vector<pix_ptr>& pages, out_format f,
                                  const std::string& name) {
  l_uint8* data = nullptr;
  size_t size = 0;
  l_ok bad = 1;
  {
    stderr_muted mute;
    if (f == out_format::tiff && pages.size() > 1) {
      PIXA* pixa = pixaCreate(static_cast<l_int32>(pages.size()));
      for (const pix_ptr& p : pages) pixaAddPix(pixa, p.get(), L_CLONE);
      bad = pixaWriteMemMultipageTiff(&data, &size, pixa);
      pixaDestroy(&pixa);
    } else if (pages.size() == 1) {
      const l_int32 format = f == out_format::png    ? IFF_PNG
                             : f == out_format::tiff ? IFF_TIFF_G4
                                                     : IFF_PNM;
      bad = pixWriteMem(&data, &size, pages.front().get(), format);
    }
  }
  if (bad != 0 || data == nullptr) {
    lept_free(data);
    throw failure(exit_unwritable_output, name, "cannot encode the image");
  }
  std::vector<uint8_t> out(data, data + size);
  lept_free(data);
  return out;
}

}  // namespace thin
