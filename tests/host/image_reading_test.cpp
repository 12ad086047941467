// How `thin` reads files others wrote: colour maps, alpha and plain 1-bit
// images from two independent writers (ImageMagick and Pillow); TIFF pages
// one at a time; headers that claim more than their file holds; and memory
// running out, told apart from a damaged file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"
#include "thin_process.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define THIN_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define THIN_TEST_SANITIZED 1
#endif

namespace hosttest {
namespace {

int line_count(const std::string& s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// Runs a writer; the test fails, naming the command, when it does not.
void run_writer(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// --- colour maps, alpha, plain 1-bit ------------------------------------------

// Pillow draws the source's black pixels (the object) in each kind of file.
constexpr char kPillowWriter[] = R"(import sys
from PIL import Image
kind, src, out = sys.argv[1:4]
shape = Image.open(src).convert('1')
w, h = shape.size
def draw(im, fg):
    for y in range(h):
        for x in range(w):
            if shape.getpixel((x, y)) == 0: im.putpixel((x, y), fg)
    return im
def indexed(palette, bg, fg):
    im = Image.new('P', (w, h), bg)
    im.putpalette(palette)
    return draw(im, fg)
grey_rest = [128, 128, 128] * 254
if kind == 'png_1bit_white_first': indexed([255,255,255, 0,0,0], 0, 1).save(out, bits=1)
elif kind == 'png_2bit_black_first': indexed([0,0,0, 255,255,255, 255,0,0, 0,0,255], 1, 0).save(out, bits=2)
elif kind == 'png_4bit_colours': indexed([0,0,0]*5 + [200,220,255] + [0,0,0]*3 + [120,0,0] + [0,0,0]*6, 5, 9).save(out, bits=4)
elif kind == 'gif_white_first': indexed([255,255,255, 0,0,0], 0, 1).save(out)
elif kind == 'bmp_8bit_white_first': indexed([255,255,255, 0,0,0] + grey_rest, 0, 1).save(out)
elif kind == 'tiff_8bit_white_first': indexed([255,255,255, 0,0,0] + grey_rest, 0, 1).save(out)
elif kind == 'png_transparent_black_index': indexed([0,0,0, 0,0,0], 1, 0).save(out, transparency=1)
elif kind == 'grey_alpha': draw(Image.new('LA', (w, h), (0, 0)), (0, 255)).save(out)
elif kind == 'rgba': draw(Image.new('RGBA', (w, h), (0, 0, 0, 0)), (0, 0, 0, 255)).save(out)
elif kind == 'bilevel': shape.save(out)
else: sys.exit('unknown kind ' + kind)
)";

struct reading_case {
  const char* name;
  bool pillow;         // else ImageMagick's convert
  const char* recipe;  // Pillow: the kind above; convert: options between input and output
  const char* target;  // the file written, with convert's format prefix if any
  bool invert;
};

// Each file shows the source's black shapes as black on white (or, for the
// alpha cases, black on transparent black), however its pixels are stored.
const reading_case reading_cases[] = {
    // A 1-bit GIF whose map puts black first: index 1 is white.
    {"magick_gif_1bit", false, "", "in.gif", false},
    {"magick_gif_1bit_inverted", false, "", "in.gif", true},
    {"magick_png_palette_1bit", false, "-define png:color-type=3 -define png:bit-depth=1", "in.png",
     false},
    {"magick_png_palette_8bit", false, "", "PNG8:in.png", false},
    {"magick_bmp_palette", false, "-type Palette", "BMP3:in.bmp", false},
    {"magick_tiff_palette", false, "-type Palette -define tiff:photometric=palette", "in.tif",
     false},
    {"pillow_png_1bit_white_first", true, "png_1bit_white_first", "in.png", false},
    {"pillow_png_2bit_black_first", true, "png_2bit_black_first", "in.png", false},
    {"pillow_png_4bit_colours", true, "png_4bit_colours", "in.png", false},
    {"pillow_gif_white_first", true, "gif_white_first", "in.gif", false},
    {"pillow_gif_white_first_inverted", true, "gif_white_first", "in.gif", true},
    {"pillow_bmp_8bit_white_first", true, "bmp_8bit_white_first", "in.bmp", false},
    {"pillow_tiff_8bit_white_first", true, "tiff_8bit_white_first", "in.tif", false},
    {"pillow_png_transparent_index", true, "png_transparent_black_index", "in.png", false},
    {"pillow_grey_with_alpha", true, "grey_alpha", "in.png", false},
    {"pillow_rgba", true, "rgba", "in.png", false},
    // 1-bit without a map: PNG says 0 is black, TIFF (min-is-black) too.
    {"pillow_png_1bit_plain", true, "bilevel", "in.png", false},
    {"pillow_png_1bit_plain_inverted", true, "bilevel", "in.png", true},
    {"pillow_tiff_1bit_plain", true, "bilevel", "in.tif", false},
    {"pillow_tiff_1bit_plain_inverted", true, "bilevel", "in.tif", true},
};

void PrintTo(const reading_case& c, std::ostream* os) { *os << c.name; }

class Reading : public ::testing::TestWithParam<reading_case> {};

TEST_P(Reading, ThinnedAsTheBlackAndWhiteItShows) {
  const reading_case& c = GetParam();
  scratch_dir dir;
  const pix_ptr source = shapes(61, 37);
  write_pix(dir / "src.pbm", source.get(), IFF_PNM);
  std::string file = c.target;
  if (const auto colon = file.find(':'); colon != std::string::npos) file.erase(0, colon + 1);
  if (c.pillow) {
    write_file(dir / "writer.py", kPillowWriter);
    run_writer("/usr/bin/python3 " + (dir / "writer.py") + " " + c.recipe + " " +
               (dir / "src.pbm") + " " + (dir / file));
  } else {
    const std::string target = c.target;
    const std::string prefix = target.substr(0, target.size() - file.size());
    run_writer("convert " + (dir / "src.pbm") + " " + c.recipe + " " + prefix + (dir / file));
  }
  if (HasFatalFailure()) return;

  std::vector<std::string> args{dir / file, dir / "out.png"};
  if (c.invert) args.insert(args.begin(), "--invert");
  const thin_result r = run_thin({args});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      difference(read_pix(dir / "out.png").get(), reference_thin(source.get(), c.invert).get()),
      "");
}

INSTANTIATE_TEST_SUITE_P(Table, Reading, ::testing::ValuesIn(reading_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- headers that claim more than the file holds -------------------------------

// blank_g4_tiff's page, marked uncompressed: its one strip is far too short.
std::string uncompressed_tiff_header(int32_t width, int32_t height) {
  std::string file = blank_g4_tiff(width, height, 1);
  const std::string g4("\x03\x01\x03\x00\x01\x00\x00\x00\x04\x00", 10);
  file.replace(file.find(g4), g4.size(),
               std::string("\x03\x01\x03\x00\x01\x00\x00\x00\x01\x00", 10));
  return file;
}

struct claim_case {
  const char* name;
  const char* file;
  std::string (*bytes)();
};

const claim_case claim_cases[] = {
    // 35 bytes whose header claims 2.1 GB of grey.
    {"pgm", "huge.pgm",
     [] { return std::string("P5\n46340 46340\n255\n") + std::string(16, '\0'); }},
    {"pbm", "huge.pbm", [] { return std::string("P4\n46340 46340\n") + std::string(16, '\0'); }},
    {"text_pbm", "huge.pbm", [] { return std::string("P1\n46340 46340\n0 1 0 1\n"); }},
    {"uncompressed_tiff", "huge.tif", [] { return uncompressed_tiff_header(46340, 46340); }},
};

void PrintTo(const claim_case& c, std::ostream* os) { *os << c.name; }

class HeaderClaims : public ::testing::TestWithParam<claim_case> {};

TEST_P(HeaderClaims, MorePixelsThanTheFileHoldsIsRefusedBeforeAllocating) {
  const claim_case& c = GetParam();
  scratch_dir dir;
  write_file(dir / c.file, c.bytes());
  thin_call call{{dir / c.file, dir / "out.png"}};
#ifndef THIN_TEST_SANITIZED
  call.address_space_limit = 200ull << 20;  // far less than the claimed pixels
#endif
  const thin_result r = run_thin(call);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(line_count(r.err), 1) << r.err;
  EXPECT_NE(r.err.find(dir / c.file), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("truncated, damaged or unsupported"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("its header claims 46340 x 46340 pixels"), std::string::npos) << r.err;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{c.file});
}

INSTANTIATE_TEST_SUITE_P(Table, HeaderClaims, ::testing::ValuesIn(claim_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- TIFF pages as libtiff walks them ------------------------------------------

TEST(TiffPages, BigTiffPagesAreEachThinned) {
  scratch_dir dir;
  std::vector<pix_ptr> pages;
  pages.push_back(shapes(61, 37));
  pages.push_back(solid(20, 9));
  pages.push_back(picture({"...##...", "..####..", "...##..."}));
  std::string inputs;
  for (size_t i = 0; i < pages.size(); ++i) {
    const std::string name = dir / ("page" + std::to_string(i) + ".pbm");
    write_pix(name, pages[i].get(), IFF_PNM);
    inputs += name + " ";
  }
  // 64-bit offsets throughout: a BigTIFF file.
  run_writer("convert " + inputs + "TIFF64:" + (dir / "in.tif"));
  if (HasFatalFailure()) return;
  ASSERT_EQ(read_file(dir / "in.tif").substr(0, 4), std::string("II+\0", 4));

  const thin_result r = run_thin({{dir / "in.tif", dir / "out.tif"}});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_thinned_pages(dir / "out.tif", pages);
}

TEST(TiffPages, ADirectoryLibtiffRefusesIsNamedWithItsReason) {
  scratch_dir dir;
  // The second page's ImageLength entry is turned into a tag libtiff does not know.
  std::string file = raw_tiff({{20, 9}, {13, 5}, {30, 12}});
  const std::string length_entry("\x01\x01\x04\x00\x01\x00\x00\x00", 8);
  file[file.find(length_entry, file.find(length_entry) + 1)] = '\x2c';
  write_file(dir / "pages.tif", file);
  write_file(dir / "out.tif", "precious");
  const thin_result r = run_thin({{dir / "pages.tif", dir / "out.tif"}});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(line_count(r.err), 1) << r.err;
  EXPECT_NE(r.err.find(dir / "pages.tif"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("TIFF file, page 2 (libtiff: "), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir / "out.tif"), "precious");
}

// --- pages one at a time, and memory running out --------------------------------

// The tests below limit thin's address space. ASan and TSan reserve terabytes
// of it for their shadow memory, and ASan keeps freed memory in quarantine,
// so under a sanitizer neither a limit nor a peak says anything.
#ifndef THIN_TEST_SANITIZED

constexpr int32_t kLargest = 46340;  // 46340 x 46340 is the most pixels the plug-in takes

TEST(PageByPage, SeveralPagesIntoPngAreRefusedBeforeAnyIsDecoded) {
  scratch_dir dir;
  // Twenty pages of 270 MB each once decoded; the file is a few kilobytes.
  write_file(dir / "pages.tif", blank_g4_tiff(kLargest, kLargest, 20));
  thin_call call{{dir / "pages.tif", dir / "out.png"}};
  call.address_space_limit = 1ull << 30;
  const thin_result r = run_thin(call);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("has 20 pages"), std::string::npos) << r.err;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"pages.tif"});
}

TEST(PageByPage, ManyPagesTakeNoMoreMemoryThanOne) {
  scratch_dir dir;
  constexpr int32_t side = 8000;  // 8 MB a page in one bit
  constexpr long page_kib = long(side) * side / 8 / 1024;
  write_file(dir / "one.tif", blank_g4_tiff(side, side, 1));
  write_file(dir / "eight.tif", blank_g4_tiff(side, side, 8));
  const thin_result one = run_thin({{"-1", dir / "one.tif", dir / "one-out.tif"}});
  const thin_result eight = run_thin({{"-1", dir / "eight.tif", dir / "eight-out.tif"}});
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(eight.status, 0) << eight.err;
  // Holding every page until the end would take some fourteen pages more.
  EXPECT_LT(eight.peak_kib, one.peak_kib + 2 * page_kib)
      << "one page: " << one.peak_kib << " KiB, eight pages: " << eight.peak_kib << " KiB";
  l_int32 pages = 0;
  FILE* out = fopen((dir / "eight-out.tif").c_str(), "rb");
  ASSERT_NE(out, nullptr);
  tiffGetCount(out, &pages);
  fclose(out);
  EXPECT_EQ(pages, 8);
}

struct memory_case {
  const char* name;
  const char* file;
  std::string (*bytes)();
};

// Under a limit far below one decoded page: Leptonica's own allocation of the
// pixels fails (TIFF), or libpng's rows do before it (PNG).
const memory_case memory_cases[] = {
    {"g4_tiff", "big.tif", [] { return blank_g4_tiff(kLargest, kLargest, 1); }},
    {"png", "big.png", [] { return blank_png(kLargest, kLargest); }},
};

void PrintTo(const memory_case& c, std::ostream* os) { *os << c.name; }

class OutOfMemory : public ::testing::TestWithParam<memory_case> {};

TEST_P(OutOfMemory, IsReportedAsSuchWithStatusOne) {
  const memory_case& c = GetParam();
  scratch_dir dir;
  write_file(dir / c.file, c.bytes());
  write_file(dir / "out.png", "precious");
  thin_call call{{"-1", dir / c.file, dir / "out.png"}};
  call.address_space_limit = 200ull << 20;
  const thin_result r = run_thin(call);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(line_count(r.err), 1) << r.err;
  EXPECT_NE(r.err.find(dir / c.file), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir / "out.png"), "precious");
}

INSTANTIATE_TEST_SUITE_P(Table, OutOfMemory, ::testing::ValuesIn(memory_cases),
                         [](const auto& info) { return std::string(info.param.name); });

#endif  // THIN_TEST_SANITIZED

}  // namespace
}  // namespace hosttest
