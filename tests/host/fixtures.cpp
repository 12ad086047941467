#include "fixtures.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "plugin/image_filter.h"
#include "thinning/keys.h"

namespace hosttest {

namespace keys = FilterSpace::keys;
using FilterSpace::xml_node;

pix_ptr picture(std::initializer_list<const char*> rows) {
  const auto w = static_cast<l_int32>(std::strlen(*rows.begin()));
  pix_ptr pix(pixCreate(w, static_cast<l_int32>(rows.size()), 1));
  l_int32 y = 0;
  for (const char* row : rows) {
    for (l_int32 x = 0; x < w; ++x) pixSetPixel(pix.get(), x, y, row[x] == '#' ? 1 : 0);
    ++y;
  }
  return pix;
}

std::string raw_tiff(const std::vector<raw_tiff_page>& pages, bool loop) {
  std::string file("II*\0\0\0\0\0", 8);  // little-endian; first page's place filled in below
  const auto put = [&file](size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file[at + size_t(i)] = char(value >> (8 * i));
  };
  const auto append = [&file, &put](uint32_t value, int bytes) {
    file.append(size_t(bytes), '\0');
    put(file.size() - size_t(bytes), value, bytes);
  };
  size_t link = 4;  // where the offset of the next page goes
  std::vector<size_t> directories;
  for (const raw_tiff_page& page : pages) {
    const size_t row = (size_t(page.width) + 7) / 8;
    const size_t data = file.size();
    file.append(row * size_t(page.height), '\xff');  // every pixel black (1 = black below)
    if (file.size() % 2) file += '\0';
    const uint32_t pixels = page.damaged ? uint32_t(1) << 30 : uint32_t(data);
    const uint32_t entries[][3] = {
        {256, 4, uint32_t(page.width)},  // ImageWidth, a LONG
        {257, 4, uint32_t(page.height)},
        {258, 3, 1},  // BitsPerSample
        {259, 3, 1},  // Compression: none
        {262, 3, 0},  // PhotometricInterpretation: white is zero
        {273, 4, pixels},  // StripOffsets
        {277, 3, 1},       // SamplesPerPixel
        {278, 4, uint32_t(page.height)},  // RowsPerStrip
        {279, 4, uint32_t(row * size_t(page.height))},  // StripByteCounts
    };
    put(link, uint32_t(file.size()), 4);
    directories.push_back(file.size());
    append(uint32_t(std::size(entries)), 2);
    for (const auto& e : entries) {
      append(e[0], 2);
      append(e[1], 2);
      append(1, 4);
      append(e[2], 4);  // a SHORT sits in the first two bytes, little-endian
    }
    link = file.size();
    append(0, 4);
  }
  if (loop && !directories.empty()) put(link, uint32_t(directories.front()), 4);
  return file;
}

namespace {

void put_le(std::string& file, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) file += char(value >> (8 * i));
}
void put_be(std::string& file, uint32_t value) {
  for (int i = 3; i >= 0; --i) file += char(value >> (8 * i));
}

}  // namespace

std::string blank_g4_tiff(int32_t width, int32_t height, int pages) {
  // Each row is coded as "vertical 0" against the white row above it: the bit
  // 1. The end-of-facsimile block (two EOLs) closes the strip.
  std::string strip(size_t(height) / 8, '\xff');
  std::vector<bool> tail(size_t(height) % 8, true);
  for (int eol = 0; eol < 2; ++eol)
    for (int b = 0; b < 12; ++b) tail.push_back(b == 11);
  while (tail.size() % 8) tail.push_back(false);
  for (size_t i = 0; i < tail.size(); i += 8) {
    uint8_t byte = 0;
    for (size_t b = 0; b < 8; ++b) byte = uint8_t(byte << 1 | (tail[i + b] ? 1 : 0));
    strip += char(byte);
  }
  std::string file("II*\0\0\0\0\0", 8);  // the first page's place is filled in below
  const uint32_t data = 8;
  file += strip;
  if (file.size() % 2) file += '\0';
  const uint32_t entries[][3] = {
      {256, 4, uint32_t(width)},
      {257, 4, uint32_t(height)},
      {258, 3, 1},
      {259, 3, 4},  // Compression: CCITT G4
      {262, 3, 0},  // PhotometricInterpretation: white is zero
      {273, 4, data},
      {277, 3, 1},
      {278, 4, uint32_t(height)},
      {279, 4, uint32_t(strip.size())},
      {293, 4, 0},  // T6Options
  };
  for (int page = 0; page < pages; ++page) {
    // Link the previous page (or the header) to this one.
    const uint32_t here = uint32_t(file.size());
    const size_t link = page == 0 ? 4 : file.size() - 4;
    for (int i = 0; i < 4; ++i) file[link + size_t(i)] = char(here >> (8 * i));
    put_le(file, uint32_t(std::size(entries)), 2);
    for (const auto& e : entries) {
      put_le(file, e[0], 2);
      put_le(file, e[1], 2);
      put_le(file, 1, 4);
      put_le(file, e[2], 4);  // a SHORT sits in the first two bytes, little-endian
    }
    put_le(file, 0, 4);
  }
  return file;
}

std::string blank_png(int32_t width, int32_t height) {
  const auto chunk = [](std::string& file, const char* type, const std::string& body) {
    put_be(file, uint32_t(body.size()));
    const std::string typed = type + body;
    file += typed;
    put_be(file,
           uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()))));
  };
  std::string file("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_be(header, uint32_t(width));
  put_be(header, uint32_t(height));
  header += std::string("\x01\x00\x00\x00\x00", 5);  // 1-bit greyscale, no interlace
  chunk(file, "IHDR", header);

  // Every row: filter "none", then white (1 in PNG greyscale). The rows are
  // alike, so a run of them is compressed once and repeated: a raw deflate
  // stream that ends in a full flush stops on a byte boundary and refers to
  // nothing before it, so copies of it follow one another. A row too wide to
  // hold whole is its white bytes in pieces, repeated the same way.
  const auto deflated = [](const std::string& in, int flush) {
    z_stream z = {};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(in.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
  };
  std::string compressed("\x78\x01", 2);  // zlib's header: deflate, 32 KiB window
  uLong sum = 1;
  const auto repeat = [&](const std::string& piece, uint64_t times) {
    if (piece.empty() || times == 0) return;
    const std::string packed = deflated(piece, Z_FULL_FLUSH);
    const uLong piece_sum =
        adler32(1, reinterpret_cast<const Bytef*>(piece.data()), uInt(piece.size()));
    for (uint64_t i = 0; i < times; ++i) {
      compressed += packed;
      sum = adler32_combine(sum, piece_sum, z_off_t(piece.size()));
    }
  };
  const size_t white = (size_t(width) + 7) / 8;
  constexpr size_t kPiece = size_t(1) << 16;
  if (white < kPiece) {
    const std::string row = '\0' + std::string(white, '\xff');
    constexpr int32_t run = 256;
    std::string rows;
    for (int32_t y = 0; y < run; ++y) rows += row;
    repeat(rows, uint64_t(height / run));
    repeat(rows.substr(0, row.size() * size_t(height % run)), 1);
  } else {
    for (int32_t y = 0; y < height; ++y) {
      repeat(std::string(1, '\0'), 1);
      repeat(std::string(kPiece, '\xff'), white / kPiece);
      repeat(std::string(white % kPiece, '\xff'), 1);
    }
  }
  compressed += deflated("", Z_FINISH);  // the last, empty block
  put_be(compressed, uint32_t(sum));
  chunk(file, "IDAT", compressed);
  chunk(file, "IEND", "");
  return file;
}

pix_ptr shapes(int32_t width, int32_t height) {
  pix_ptr pix(pixCreate(width, height, 1));
  // Bars of thickness 1 to 9, a block, a disc and a ring: enough to exercise
  // every structuring element and the last, partial byte of each row.
  for (int32_t t = 1; t <= 9; ++t)
    pixRasterop(pix.get(), 2, 2 + (t - 1) * (t + 4) / 2, width - 5, t, PIX_SET, nullptr, 0, 0);
  const int32_t cx = width * 3 / 4, cy = height * 2 / 3, r = height / 4;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      const int32_t d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (d2 <= r * r && d2 >= (r / 2) * (r / 2)) pixSetPixel(pix.get(), x, y, 1);
      if (x >= 3 && x < width / 3 && y >= height / 2 && y < height - 3)
        pixSetPixel(pix.get(), x, y, 1);
    }
  return pix;
}

pix_ptr solid(int32_t width, int32_t height) {
  pix_ptr pix(pixCreate(width, height, 1));
  pixSetAll(pix.get());
  return pix;
}

void write_pix(const std::string& path, PIX* pix, int format) {
  if (pixWrite(path.c_str(), pix, format) != 0) throw std::runtime_error("cannot write " + path);
}

pix_ptr read_pix(const std::string& path) { return pix_ptr(pixRead(path.c_str())); }

pix_ptr reference_thin(PIX* binary, bool white_is_object, int32_t limit) {
  const l_int32 w = pixGetWidth(binary), h = pixGetHeight(binary);
  const int32_t stride = (w + 7) / 8;
  std::vector<uint8_t> bits(static_cast<size_t>(stride) * h, 0xFF);
  for (l_int32 y = 0; y < h; ++y)
    for (l_int32 x = 0; x < w; ++x) {
      l_uint32 v = 0;
      pixGetPixel(binary, x, y, &v);
      const bool object = white_is_object ? v == 0 : v == 1;
      if (object)
        bits[static_cast<size_t>(y) * stride + x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
    }

  // A complete tree for ExecuteFilter: both descriptors name the same buffer,
  // so the image is thinned in place.
  xml_node root;
  for (keys::key name : {keys::InputImage0, keys::OutputImage0}) {
    xml_node& d = root.XmlAddTag(name);
    d.XmlSetChildValueByName(keys::PinName,
                             name == keys::InputImage0 ? keys::InputPin : keys::OutputPin, false);
    d.XmlSetChildValueByName(keys::Width, w);
    d.XmlSetChildValueByName(keys::Height, h);
    d.XmlSetChildValueByName(keys::Stride, stride);
    for (keys::key k : {keys::Packed, keys::Interleaved, keys::ChannelCount, keys::PixelSize})
      d.XmlSetChildValueByName(k, 1);
    d.XmlSetChildValueByName(
        keys::Data, FilterSpace::format_int(reinterpret_cast<intptr_t>(bits.data())), false);
  }
  root.XmlSetChildValueByName(keys::FilteringIterationsLimit, limit);
  const FilterSpace::marshalled_ptr run(root.XML_Tree_Marshal());
  if (!FilterSpace::ImageFilter::ExecuteFilter(run.get()))
    throw std::runtime_error("ExecuteFilter gave false");

  pix_ptr out(pixCreate(w, h, 1));
  for (l_int32 y = 0; y < h; ++y)
    for (l_int32 x = 0; x < w; ++x) {
      const bool object = (bits[static_cast<size_t>(y) * stride + x / 8] & (0x80 >> (x % 8))) == 0;
      pixSetPixel(out.get(), x, y, object != white_is_object ? 1 : 0);
    }
  return out;
}

std::string difference(PIX* actual, PIX* expected) {
  if (actual == nullptr) return "no image";
  const l_int32 w = pixGetWidth(expected), h = pixGetHeight(expected);
  if (pixGetWidth(actual) != w || pixGetHeight(actual) != h || pixGetDepth(actual) != 1)
    return "size " + std::to_string(pixGetWidth(actual)) + " x " +
           std::to_string(pixGetHeight(actual)) + " x " + std::to_string(pixGetDepth(actual)) +
           " bit, expected " + std::to_string(w) + " x " + std::to_string(h) + " x 1 bit";
  int64_t differ = 0;
  l_int32 fx = -1, fy = -1;
  for (l_int32 y = 0; y < h; ++y)
    for (l_int32 x = 0; x < w; ++x) {
      l_uint32 a = 0, e = 0;
      pixGetPixel(actual, x, y, &a);
      pixGetPixel(expected, x, y, &e);
      if (a != e && differ++ == 0) fx = x, fy = y;
    }
  if (differ == 0) return "";
  return std::to_string(differ) + " pixels differ, the first at (" + std::to_string(fx) + ", " +
         std::to_string(fy) + ")";
}

int64_t black_pixels(PIX* binary) {
  l_int32 n = 0;
  pixCountPixels(binary, &n, nullptr);
  return n;
}

void expect_thinned_pages(const std::string& path, const std::vector<pix_ptr>& inputs) {
  PIXA* out = pixaReadMultipageTiff(path.c_str());
  ASSERT_NE(out, nullptr) << path;
  EXPECT_EQ(size_t(pixaGetCount(out)), inputs.size());
  for (l_int32 i = 0; i < pixaGetCount(out) && size_t(i) < inputs.size(); ++i) {
    const pix_ptr page(pixaGetPix(out, i, L_CLONE));
    EXPECT_EQ(difference(page.get(), reference_thin(inputs[size_t(i)].get(), false).get()), "")
        << "page " << i + 1;
  }
  pixaDestroy(&out);
}

}  // namespace hosttest
