// `thin` run as a separate process on small fixtures: formats, options,
// streams, batches, bad input, Ctrl-C; every thinned image is compared with
// what the plug-in's C++ API gives for the same pixels.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "fixtures.h"
#include "thin_process.h"

namespace hosttest {
namespace {

// Uses stat, which follows links, so a link to a file that is gone counts as absent. Any other
// failure of stat also gives false. The test that must look at a link itself calls lstat instead.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Judges a file by its leading bytes and not by its extension, so a PNG saved as out.tif would
// still give IFF_PNG. For TIFF, Leptonica also looks up the compression, which is why callers can
// ask for IFF_TIFF_G4 in particular. If the file cannot be opened, f keeps IFF_UNKNOWN and the
// comparison in the caller fails.
int file_format(const std::string& path) {
  l_int32 f = IFF_UNKNOWN;
  findFileFormat(path.c_str(), &f);
  return f;
}

// Counts newline characters, so a last line without one is not counted. A test that expects 1
// therefore also demands that the message ends with a newline.
int line_count(const std::string& s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// Leaves every field of the call but the arguments at its default. A test that needs standard
// input, an environment, a timeout or a terminal fills in a thin_call and uses run_thin itself.
thin_result thin(std::vector<std::string> args) { return run_thin({std::move(args)}); }

// --- each format in and out ---------------------------------------------

struct format_case {
  // Serves twice: as the extension of the file, from which thin has to choose the output format,
  // and as a part of the test's name.
  const char* extension;
  int leptonica_format;
};
// BMP is listed for input and not for output; the batch test below expects a BMP input to come out
// as PNG.
const format_case inputs[] = {
    {"png", IFF_PNG}, {"tif", IFF_TIFF_G4}, {"pbm", IFF_PNM}, {"bmp", IFF_BMP}};
const format_case outputs[] = {
    {"png", IFF_PNG}, {"tif", IFF_TIFF_G4}, {"tiff", IFF_TIFF_G4}, {"pbm", IFF_PNM}};

// Test names and failure messages show a case by its name, not its bytes.
void PrintTo(const format_case& c, std::ostream* os) { *os << c.extension; }

// The parameter is a pair, input first and output second; four of each make 16 tests. They run
// under the name EachPair/Formats, which keeps them apart from the plain TEST(Formats, ...) below:
// GoogleTest wants one fixture class per suite name.
class Formats : public ::testing::TestWithParam<std::tuple<format_case, format_case>> {};

TEST_P(Formats, ThinnedImageEqualsThePluginsApi) {
  const auto [in, out] = GetParam();
  scratch_dir dir;
  // A width of 61 fills seven bytes and five bits of an eighth, so three padding bits end each
  // row. A mistake in handling the last byte can show up in the comparison.
  const pix_ptr image = shapes(61, 37);
  const std::string input = dir / (std::string("in.") + in.extension);
  const std::string output = dir / (std::string("out.") + out.extension);
  write_pix(input, image.get(), in.leptonica_format);

  const thin_result r = thin({input, output});
  // ASSERT and not EXPECT: after a failed run there may be no output, and the checks below would
  // only add noise to the message in r.err.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // nothing on standard error without a terminal
  EXPECT_EQ(file_format(output), out.leptonica_format);
  const pix_ptr result = read_pix(output);
  // The expected image is computed from the pixels in memory, not from the input file, so an error
  // in reading the input shows as well. If the output cannot be read, difference gets a null
  // pointer and answers "no image", which fails here like any other mismatch.
  EXPECT_EQ(difference(result.get(), reference_thin(image.get(), false).get()), "");
}

// PBM files of a pixel or two are a dozen bytes or fewer.
TEST(Formats, TinyPbmFilesAreThinnedToo) {
  // `bytes` is the whole input file and `rows` the same picture for picture(). The array behind
  // `rows` lives as long as the aggregate initialised with it, here `cases`; a copy of a tiny that
  // outlives `cases` would point at nothing.
  struct tiny {
    const char* what;
    std::string bytes;
    std::initializer_list<const char*> rows;
  };
  // In PBM 1 is black and the first pixel is the highest bit, so the data byte 0x80 of the raw
  // file is one black pixel. That file is 8 bytes long: three for "P4" and its newline, four for
  // "1 1" and its newline, one for the data.
  const tiny cases[] = {
      {"plain 1 x 1", "P1\n1 1\n1\n", {"#"}},
      {"plain 2 x 1", "P1\n2 1\n1 0\n", {"#."}},
      {"plain 1 x 2, no final newline", "P1\n1 2\n0\n1", {".", "#"}},
      {"raw 1 x 1", std::string("P4\n1 1\n\x80", 8), {"#"}},
  };
  // A fresh directory per case, so that an out.png left by the case before cannot pass for the
  // result of this one.
  for (const tiny& c : cases) {
    scratch_dir dir;
    write_file(dir / "in.pbm", c.bytes);
    const thin_result r = thin({dir / "in.pbm", dir / "out.png"});
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    const pix_ptr expected = picture(c.rows);
    EXPECT_EQ(difference(read_pix(dir / "out.png").get(),
                         reference_thin(expected.get(), false).get()),
              "")
        << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(EachPair, Formats,
                         ::testing::Combine(::testing::ValuesIn(inputs),
                                            ::testing::ValuesIn(outputs)),
                         [](const auto& info) {
                           // Builds names such as png_to_tif. GoogleTest accepts letters, digits
                           // and underscores here and wants the names unique; tif and tiff stay
                           // distinct although both stand for the same Leptonica format.
                           return std::string(std::get<0>(info.param).extension) + "_to_" +
                                  std::get<1>(info.param).extension;
                         });

// --- options that change what is thinned ---------------------------------

struct option_case {
  const char* name;
  // A function and not an image, because ValuesIn copies the table's elements and a pix_ptr cannot
  // be copied. It also means the image is made when the test runs, and each test owns its own.
  std::function<pix_ptr()> image;
  // The options alone; the test appends the two file names.
  std::vector<std::string> args;
  // This and `limit` are what reference_thin is given. Nothing derives them from `args`, so a new
  // row has to state the same meaning twice: "-n", "3" goes with limit 3, "--invert" with true.
  bool white_is_object;
  int32_t limit;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. Without it a failure would print the raw bytes of the case.
void PrintTo(const option_case& c, std::ostream* os) { *os << c.name; }

class Options : public ::testing::TestWithParam<option_case> {};

// Runs one row of the table: draw the image, save it as PNG, thin it with the row's options and
// compare with the reference for the same settings. PNG is lossless, so the reference may work on
// the image in memory.
TEST_P(Options, ThinnedImageEqualsThePluginsApi) {
  const option_case& c = GetParam();
  scratch_dir dir;
  const pix_ptr image = c.image();
  write_pix(dir / "in.png", image.get(), IFF_PNG);
  std::vector<std::string> args = c.args;
  // The options come first and the operands last: the row with "-n", "3" becomes -n 3 in.png
  // out.png. The copy in `args` is needed because the case is const.
  args.insert(args.end(), {dir / "in.png", dir / "out.png"});
  const thin_result r = thin(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const pix_ptr result = read_pix(dir / "out.png");
  EXPECT_EQ(difference(result.get(), reference_thin(image.get(), c.white_is_object, c.limit).get()),
            "");
}

// Rows come in groups that differ in one thing. single_core and every_core expect the same result
// from the same image, so the number of cores must not show in the pixels. skeleton_setting and
// until_done share a block but expect limits 0 and INT32_MAX, which give different images, so
// ignoring --skeleton would fail. In "empty", pixCreate clears the image, so there is no black
// pixel to thin.
const option_case option_cases[] = {
    {"default", [] { return shapes(61, 37); }, {}, false, INT32_MAX},
    {"invert", [] { return shapes(61, 37); }, {"--invert"}, true, INT32_MAX},
    {"invert_short", [] { return shapes(45, 30); }, {"-i"}, true, INT32_MAX},
    {"one_iteration", [] { return shapes(61, 37); }, {"--iterations", "1"}, false, 1},
    {"three_iterations", [] { return solid(40, 30); }, {"-n", "3"}, false, 3},
    {"skeleton_setting", [] { return solid(100, 100); }, {"--skeleton"}, false, 0},
    {"until_done", [] { return solid(100, 100); }, {}, false, INT32_MAX},
    {"single_core", [] { return shapes(200, 120); }, {"--single-core"}, false, INT32_MAX},
    {"every_core", [] { return shapes(200, 120); }, {}, false, INT32_MAX},
    // Row ends at a 32-bit word, one past it, and at a byte.
    {"width_64", [] { return shapes(64, 30); }, {}, false, INT32_MAX},
    {"width_65", [] { return shapes(65, 30); }, {"-i"}, true, INT32_MAX},
    {"width_40", [] { return shapes(40, 30); }, {}, false, INT32_MAX},
    {"empty", [] { return pix_ptr(pixCreate(13, 7, 1)); }, {}, false, INT32_MAX},
    {"one_pixel", [] { return picture({"#"}); }, {}, false, INT32_MAX},
    {"already_thin",
     [] {
       // An L of single-pixel strokes that keeps one white pixel between itself and most edges.
       // What it should become is still asked of the reference, not assumed to be the input
       // unchanged.
       return picture({"..........", ".########.", ".#........", ".#........"});
     },
     {},
     false,
     INT32_MAX},
};
INSTANTIATE_TEST_SUITE_P(Table, Options, ::testing::ValuesIn(option_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Independent of the reference: black is what gets thinned, and only black.
TEST(Polarity, BlackShrinksByDefaultAndWhiteWithInvert) {
  // Checks the direction of the change with set arithmetic on the input and the two outputs, so a
  // polarity mistake shared by thin and reference_thin would still be caught here.
  scratch_dir dir;
  const pix_ptr image = shapes(61, 37);
  write_pix(dir / "in.png", image.get(), IFF_PNG);
  ASSERT_EQ(thin({dir / "in.png", dir / "black.png"}).status, 0);
  ASSERT_EQ(thin({"--invert", dir / "in.png", dir / "white.png"}).status, 0);
  const pix_ptr black = read_pix(dir / "black.png"), white = read_pix(dir / "white.png");
  // pixSubtract keeps what is black in the first image and not in the second. This holds the
  // pixels black after thinning but white before; thinning may only take black away, so it has to
  // be empty.
  const pix_ptr black_added(pixSubtract(nullptr, black.get(), image.get()));
  // The operands are swapped: with --invert white is the object and may only shrink. This holds
  // the pixels that were black and came out white, and it too has to be empty.
  const pix_ptr white_added(pixSubtract(nullptr, image.get(), white.get()));
  EXPECT_EQ(black_pixels(black_added.get()), 0) << "thinning made black pixels";
  EXPECT_EQ(black_pixels(white_added.get()), 0) << "thinning with --invert made white pixels";
  // The two checks above would also pass for an output that is all white, or one equal to the
  // input. These bounds rule that out: something must be left, less than half of the black may
  // remain, and with --invert the black must have grown.
  EXPECT_GT(black_pixels(black.get()), 0);
  EXPECT_LT(black_pixels(black.get()), black_pixels(image.get()) / 2);
  EXPECT_GT(black_pixels(white.get()), black_pixels(image.get()));
}

TEST(Options, SkeletonSettingStopsAfterFortyIterations) {
  // A 100 x 100 block needs about 50 iterations: the skeleton setting stops early.
  const pix_ptr block = solid(100, 100);
  // Asks the reference alone and starts no process. It proves that the block used by the
  // skeleton_setting case can tell limit 0 from no limit; with a smaller block both might finish
  // alike, and that case would show nothing.
  EXPECT_NE(difference(reference_thin(block.get(), false, 0).get(),
                       reference_thin(block.get(), false, INT32_MAX).get()),
            "");
}

// --- grey and colour input -------------------------------------------------

// Three grey levels: 60 in a block, 140 in a bar, 230 around them.
pix_ptr grey_fixture() {
  // Depth 8, so the values below are stored as they are. The block covers x and y from 3 to 22,
  // the bar x from 28 to 46 and y from 10 to 15; they do not touch, so a threshold takes in either
  // shape without changing the other.
  pix_ptr g(pixCreate(50, 30, 8));
  for (l_int32 y = 0; y < 30; ++y)
    for (l_int32 x = 0; x < 50; ++x) {
      l_uint32 v = 230;
      if (x >= 3 && x < 23 && y >= 3 && y < 23) v = 60;
      if (x >= 28 && x < 47 && y >= 10 && y < 16) v = 140;
      pixSetPixel(g.get(), x, y, v);
    }
  return g;
}

// The reference for binarising: a value strictly below the threshold becomes black (1). With
// threshold 61 a level of 60 is black, with threshold 60 it is white. It compares raw pixel
// values, so the image has to be grey without a colour map, not packed colour.
pix_ptr below(PIX* grey, l_uint32 threshold) {
  pix_ptr b(pixCreate(pixGetWidth(grey), pixGetHeight(grey), 1));
  for (l_int32 y = 0; y < pixGetHeight(grey); ++y)
    for (l_int32 x = 0; x < pixGetWidth(grey); ++x) {
      l_uint32 v = 0;
      pixGetPixel(grey, x, y, &v);
      pixSetPixel(b.get(), x, y, v < threshold ? 1 : 0);
    }
  return b;
}

struct threshold_case {
  const char* name;
  std::vector<std::string> args;
  // Has to agree with `args` by hand, as in option_case; the first row pins down the default of
  // 128.
  l_uint32 threshold;  // what the expected binary image uses
};
void PrintTo(const threshold_case& c, std::ostream* os) { *os << c.name; }

class Threshold : public ::testing::TestWithParam<threshold_case> {};

// Compares thin's own binarising and thinning in one go with the two steps done separately here:
// below, then reference_thin.
TEST_P(Threshold, GreyInputIsBinarisedThenThinned) {
  const threshold_case& c = GetParam();
  scratch_dir dir;
  const pix_ptr grey = grey_fixture();
  write_pix(dir / "grey.png", grey.get(), IFF_PNG);
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {dir / "grey.png", dir / "out.png"});
  const thin_result r = thin(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // The image from below is a temporary that lives until the end of this statement, so the pointer
  // from get() is valid for the whole call of reference_thin.
  const pix_ptr expected = reference_thin(below(grey.get(), c.threshold).get(), false);
  EXPECT_EQ(difference(read_pix(dir / "out.png").get(), expected.get()), "");
}

// With the levels 60, 140 and 230, threshold 128 takes the block alone, 200 the block and the bar,
// and 255 the background as well, which makes the whole image black.
const threshold_case threshold_cases[] = {
    {"default_128", {}, 128},
    {"threshold_200", {"--threshold", "200"}, 200},
    {"threshold_61", {"-t", "61"}, 61},  // 60 is below 61
    {"threshold_60", {"-t", "60"}, 60},  // nothing is below 60
    {"threshold_255", {"-t", "255"}, 255},
};
INSTANTIATE_TEST_SUITE_P(Table, Threshold, ::testing::ValuesIn(threshold_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Grey files in other formats: the expected binary image comes from what
// Leptonica decodes, so the lossy JPEG is compared exactly too.
TEST(Threshold, GreyJpegAndPgmInput) {
  const struct {
    const char* name;
    int format;
  } cases[] = {{"grey.jpg", IFF_JFIF_JPEG}, {"grey.pgm", IFF_PNM}};
  for (const auto& c : cases) {
    scratch_dir dir;
    write_pix(dir / c.name, grey_fixture().get(), c.format);
    const thin_result r = thin({dir / c.name, dir / "out.png"});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    // Read back from the file, not taken from grey_fixture: JPEG changes the values near the
    // edges, and a pixel could cross 128 on the way.
    const pix_ptr decoded = read_pix(dir / c.name);
    // below compares whole pixel values, which are grey levels at depth 8. For a 32-bit image they
    // would be packed colours and the expected image would mean nothing.
    ASSERT_EQ(pixGetDepth(decoded.get()), 8) << c.name;
    const pix_ptr expected = reference_thin(below(decoded.get(), 128).get(), false);
    EXPECT_EQ(difference(read_pix(dir / "out.png").get(), expected.get()), "") << c.name;
  }
}

TEST(Threshold, OtsuSplitsTwoGreyLevels) {
  scratch_dir dir;
  // Dark strokes (70) on light paper (200): a fixed threshold of 60 sees
  // nothing, Otsu's method finds the strokes.
  pix_ptr g(pixCreate(40, 24, 8));
  // Two strokes of level 70: x from 5 to 29 with y from 4 to 11, and x from 21 to 39 with y from
  // 15 to 20. The rest is 200, so the image holds exactly two levels.
  for (l_int32 y = 0; y < 24; ++y)
    for (l_int32 x = 0; x < 40; ++x)
      pixSetPixel(g.get(), x, y,
                  (x > 4 && x < 30 && y > 3 && y < 12) || (x > 20 && y > 14 && y < 21) ? 70 : 200);
  write_pix(dir / "g.png", g.get(), IFF_PNG);
  ASSERT_EQ(thin({"--otsu", dir / "g.png", dir / "out.png"}).status, 0);
  // 128 need not be the threshold that Otsu's method picks. With only 70 and 200 in the image,
  // each threshold from 71 to 200 gives the same binary image.
  const pix_ptr expected = reference_thin(below(g.get(), 128).get(), false);
  EXPECT_EQ(difference(read_pix(dir / "out.png").get(), expected.get()), "");
}

TEST(Threshold, ColourInputUsesItsLuminance) {
  scratch_dir dir;
  // Red (luminance about 76) and blue (29) count as black, yellow (226) as white.
  pix_ptr c(pixCreate(30, 20, 32));
  // Writes the 32-bit word as it stands into each pixel. Leptonica keeps red in the top byte, then
  // green, blue and alpha, so 0xFFFF0000 is red plus green.
  pixSetAllArbitrary(c.get(), 0xFFFF0000);  // yellow background: R G B A
  // Drawn by hand beside the colours and not computed from them, so the test does not repeat a
  // luminance formula. It starts out white, like the yellow background; the red and the blue
  // rectangle are both set to 1.
  pix_ptr expected_binary(pixCreate(30, 20, 1));
  for (l_int32 y = 0; y < 20; ++y)
    for (l_int32 x = 0; x < 30; ++x) {
      if (y >= 2 && y < 9 && x >= 2 && x < 28) {
        pixSetPixel(c.get(), x, y, 0xFF000000);
        pixSetPixel(expected_binary.get(), x, y, 1);
      }
      if (y >= 11 && y < 18 && x >= 5 && x < 20) {
        pixSetPixel(c.get(), x, y, 0x0000FF00);
        pixSetPixel(expected_binary.get(), x, y, 1);
      }
    }
  write_pix(dir / "c.png", c.get(), IFF_PNG);
  const thin_result r = thin({dir / "c.png", dir / "out.pbm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(difference(read_pix(dir / "out.pbm").get(),
                       reference_thin(expected_binary.get(), false).get()),
            "");
}

TEST(Threshold, APaletteDecidesWhatIsBlack) {
  scratch_dir dir;
  // A 1-bit image whose colour map makes index 0 black and index 1 white,
  // the opposite of Leptonica's own 1-bit meaning.
  const pix_ptr black = shapes(61, 37);
  // Inverting makes a black pixel index 0 and a white one index 1. With the colour map below, the
  // file shows the same picture as `black`, while its raw bits are the negative.
  pix_ptr indexed(pixInvert(nullptr, black.get()));
  PIXCMAP* cmap = pixcmapCreate(1);
  // The order of the two calls gives the indexes: the first colour added is index 0, the second
  // index 1. Swapping them would turn the picture into its negative.
  pixcmapAddColor(cmap, 0, 0, 0);
  pixcmapAddColor(cmap, 255, 255, 255);
  // The image takes over the colour map and frees it with itself, so there must be no
  // pixcmapDestroy here.
  pixSetColormap(indexed.get(), cmap);
  write_pix(dir / "palette.png", indexed.get(), IFF_PNG);
  const thin_result r = thin({dir / "palette.png", dir / "out.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared with `black`, not with `indexed`: taking the bits without their colour map would thin
  // the white parts instead.
  EXPECT_EQ(difference(read_pix(dir / "out.png").get(), reference_thin(black.get(), false).get()),
            "");
}

// --- multi-page TIFF ---------------------------------------------------------

TEST(MultiPage, TiffIsThinnedPageByPage) {
  scratch_dir dir;
  std::vector<pix_ptr> pages;
  pages.push_back(shapes(61, 37));
  pages.push_back(solid(20, 9));
  pages.push_back(picture({"...##...", "..####..", "...##..."}));
  PIXA* pixa = pixaCreate(3);
  // The array gets its own reference to each image, so destroying it below leaves `pages` intact
  // for the comparison. The pages differ in size and shape, so that pages out of order show.
  for (auto& p : pages) pixaAddPix(pixa, p.get(), L_CLONE);
  ASSERT_EQ(pixaWriteMultipageTiff((dir / "in.tif").c_str(), pixa), 0);
  pixaDestroy(&pixa);

  const thin_result r = thin({dir / "in.tif", dir / "out.tif"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_thinned_pages(dir / "out.tif", pages);
  EXPECT_EQ(file_format(dir / "out.tif"), IFF_TIFF_G4);
}

// The file is not what its writer meant, but no page is lost: a warning.
TEST(MultiPage, PagesChainedInALoopAreEachThinnedOnceWithAWarning) {
  scratch_dir dir;
  write_file(dir / "in.tif", raw_tiff({{20, 9}, {13, 5}, {30, 12}}, true));
  std::vector<pix_ptr> pages;
  pages.push_back(solid(20, 9));
  pages.push_back(solid(13, 5));
  pages.push_back(solid(30, 12));

  const thin_result r = thin({dir / "in.tif", dir / "out.tif"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_thinned_pages(dir / "out.tif", pages);
  EXPECT_EQ(line_count(r.err), 1) << r.err;
  EXPECT_NE(r.err.find(dir / "in.tif"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("warning: its chain of pages loops: page 3 links back to page 1"),
            std::string::npos)
      << r.err;
}

// Each page is written after the last without reading back those before, and
// read without walking them: a long file comes out whole and in order.
TEST(MultiPage, TwoThousandPagesComeOutInOrder) {
  scratch_dir dir;
  std::vector<raw_tiff_page> pages;
  for (int i = 0; i < 2000; ++i) pages.push_back({8 + i % 7, 8 + i % 5});
  write_file(dir / "in.tif", raw_tiff(pages));
  const thin_result r = thin({dir / "in.tif", dir / "out.tif"});
  ASSERT_EQ(r.status, 0) << r.err;
  PIXA* out = pixaReadMultipageTiff((dir / "out.tif").c_str());
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(pixaGetCount(out), 2000);
  std::map<std::pair<int32_t, int32_t>, pix_ptr> thinned;  // by size: the pages are solid
  for (l_int32 i = 0; i < 2000; ++i) {
    const raw_tiff_page& p = pages[size_t(i)];
    pix_ptr& expected = thinned[{p.width, p.height}];
    if (!expected) expected = reference_thin(solid(p.width, p.height).get(), false);
    const pix_ptr page(pixaGetPix(out, i, L_CLONE));
    ASSERT_EQ(difference(page.get(), expected.get()), "") << "page " << i + 1;
  }
  pixaDestroy(&out);
}

// --- streams and batches -----------------------------------------------------

TEST(Streams, DashReadsStandardInputAndWritesStandardOutput) {
  scratch_dir dir;
  const pix_ptr image = shapes(61, 37);
  write_pix(dir / "in.pbm", image.get(), IFF_PNM);
  const pix_ptr expected = reference_thin(image.get(), false);
  // The first case has no -f and expects PNG although the input is PBM: for standard output the
  // default does not follow the input's format.
  struct stream_case {
    std::vector<std::string> args;
    int format;
  } cases[] = {{{"-", "-"}, IFF_PNG},
               {{"-f", "pbm", "-", "-"}, IFF_PNM},
               {{"--format", "tiff", "-", "-"}, IFF_TIFF_G4}};
  for (const auto& c : cases) {
    thin_call call{c.args};
    call.stdin_path = dir / "in.pbm";
    const thin_result r = run_thin(call);
    ASSERT_EQ(r.status, 0) << r.err;
    // The captured bytes are saved under a name without an extension, so both file_format and
    // read_pix have to go by the content.
    write_file(dir / "out", r.out);
    // args[1] tells the cases apart in a message: "-", "pbm" and "tiff".
    EXPECT_EQ(file_format(dir / "out"), c.format) << c.args[1];
    EXPECT_EQ(difference(read_pix(dir / "out").get(), expected.get()), "") << c.args[1];
  }
  // A file in, standard output out, and standard input to a file.
  thin_call to_file{{"-", dir / "from-stdin.png"}};
  // No -f this time: the output is a file, as in the other tests that leave its format to the
  // extension.
  to_file.stdin_path = dir / "in.pbm";
  ASSERT_EQ(run_thin(to_file).status, 0);
  EXPECT_EQ(difference(read_pix(dir / "from-stdin.png").get(), expected.get()), "");
}

TEST(Batch, EachInputLandsInTheDirectoryUnderItsName) {
  scratch_dir dir;
  mkdir((dir / "out").c_str(), 0755);
  const pix_ptr a = shapes(61, 37), b = solid(30, 20), c = shapes(40, 25), d = solid(9, 17);
  write_pix(dir / "a.png", a.get(), IFF_PNG);
  write_pix(dir / "b.pbm", b.get(), IFF_PNM);
  write_pix(dir / "c.bmp", c.get(), IFF_BMP);
  write_pix(dir / "d.tif", d.get(), IFF_TIFF_G4);
  const thin_result r =
      thin({dir / "a.png", dir / "b.pbm", dir / "c.bmp", dir / "d.tif", "-d", dir / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole listing is compared, so a stray temporary file would fail too. PNG, PBM and TIFF
  // inputs keep their kind, and c.bmp comes out as c.png.
  const std::vector<std::string> expected_names{"a.png", "b.pbm", "c.png", "d.tif"};
  EXPECT_EQ(entries_of(dir / "out"), expected_names);
  EXPECT_EQ(difference(read_pix(dir / "out/a.png").get(), reference_thin(a.get(), false).get()),
            "");
  EXPECT_EQ(difference(read_pix(dir / "out/b.pbm").get(), reference_thin(b.get(), false).get()),
            "");
  EXPECT_EQ(difference(read_pix(dir / "out/c.png").get(), reference_thin(c.get(), false).get()),
            "");
  EXPECT_EQ(difference(read_pix(dir / "out/d.tif").get(), reference_thin(d.get(), false).get()),
            "");
  EXPECT_EQ(file_format(dir / "out/d.tif"), IFF_TIFF_G4);
}

// One file named twice is not two results for one name.
TEST(Batch, OneFileNamedTwoWaysIsNoClash) {
  scratch_dir dir;
  mkdir((dir / "out").c_str(), 0755);
  const pix_ptr a = shapes(61, 37);
  write_pix(dir / "a.png", a.get(), IFF_PNG);
  // The second name is put together by hand to get "/./" into it: a different string for the same
  // file. Compare batch_names_collide below, where two different files want one result name and
  // the call is refused with status 2.
  const thin_result r = thin({dir / "a.png", dir.path() + "/./a.png", "-d", dir / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(difference(read_pix(dir / "out/a.png").get(), reference_thin(a.get(), false).get()),
            "");
}

// The missing file stands between two good ones, so c.png can only arrive if thin goes on after
// the failure. The exit status still reports it, and a single line names the file.
TEST(Batch, AFailedFileDoesNotStopTheOthers) {
  scratch_dir dir;
  mkdir((dir / "out").c_str(), 0755);
  const pix_ptr a = shapes(61, 37);
  write_pix(dir / "a.png", a.get(), IFF_PNG);
  write_pix(dir / "c.png", a.get(), IFF_PNG);
  const thin_result r = thin({"--directory", dir / "out", "--format", "pbm", dir / "a.png",
                              dir / "missing.png", dir / "c.png"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(line_count(r.err), 1) << r.err;
  EXPECT_NE(r.err.find(dir / "missing.png"), std::string::npos) << r.err;
  const std::vector<std::string> expected_names{"a.pbm", "c.pbm"};
  EXPECT_EQ(entries_of(dir / "out"), expected_names);
}

// --- bad input: a clear message, a documented exit code, nothing lost --------

struct bad_case {
  const char* name;
  // Prepares the scratch directory; returns the arguments (the output is dir/out.*).
  std::function<std::vector<std::string>(const scratch_dir&)> setup;
  // The exit status that the row expects. In this table 1 is a failure to process, 2 a request
  // that cannot be carried out as given, 3 an unusable input, 4 an output directory that cannot be
  // made, 5 a plug-in that cannot be used and 6 a cancelled dialog.
  int status;
  const char* reason;   // expected in the one line on standard error
  const char* subject;  // the file the line must name, relative to the scratch directory ("" none)
  std::map<std::string, std::optional<std::string>> env = {};
};

// Keeps the first half, rounded down: 7 bytes become 3. Half of a valid file still has its
// signature, so the format is recognised and the fault is met later, in the data.
std::string truncated(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

// The name may contain a directory, which has to exist already; batch_names_collide makes "a" and
// "b" before it writes into them.
void write_sample(const scratch_dir& dir, const std::string& name, int format) {
  const pix_ptr image = shapes(61, 37);
  write_pix(dir / name, image.get(), format);
}

// A little-endian classic TIFF, as Leptonica and raw_tiff write it: the
// 32-bit value at `at`, and where the directory of page `page` (from 1)
// lies, its link to the next page, and the value of one of its entries.
uint32_t le32(const std::string& f, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(f[at + size_t(i)]);
  return v;
}
void put_le32(std::string& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + size_t(i)] = char(v >> (8 * i));
}
size_t directory_of(const std::string& f, int page) {
  size_t dir = le32(f, 4);
  for (int p = 1; p < page; ++p)
    dir = le32(f, dir + 2 + 12 * (uint8_t(f[dir]) | uint8_t(f[dir + 1]) << 8));
  return dir;
}
size_t link_after(const std::string& f, int page) {
  const size_t dir = directory_of(f, page);
  return dir + 2 + 12 * size_t(uint8_t(f[dir]) | uint8_t(f[dir + 1]) << 8);
}
size_t entry_of(const std::string& f, int page, uint16_t tag) {
  const size_t dir = directory_of(f, page);
  const size_t n = uint8_t(f[dir]) | uint8_t(f[dir + 1]) << 8;
  for (size_t e = dir + 2; e < dir + 2 + 12 * n; e += 12)
    if ((uint8_t(f[e]) | uint8_t(f[e + 1]) << 8) == tag) return e + 8;  // the value's place
  throw std::runtime_error("no tag " + std::to_string(tag));
}

// Three G4 pages from libtiff (through Leptonica), the second's strip then
// spoilt by `spoil`.
std::vector<std::string> damaged_g4(const scratch_dir& d, void (*spoil)(std::string&)) {
  const pix_ptr a = shapes(61, 37), b = shapes(90, 50), c = solid(9, 17);
  PIXA* pixa = pixaCreate(3);
  for (PIX* p : {a.get(), b.get(), c.get()}) pixaAddPix(pixa, p, L_CLONE);
  pixaWriteMultipageTiff((d / "pages.tif").c_str(), pixa);
  pixaDestroy(&pixa);
  std::string file = read_file(d / "pages.tif");
  spoil(file);
  write_file(d / "pages.tif", file);
  return {d / "pages.tif", d / "out.tif"};
}

// A PNG whose IHDR says it is 61 wide and 0x56000025 tall: one flipped byte,
// as a damaged file has.
std::vector<std::string> png_with_a_broken_header(const scratch_dir& d) {
  write_sample(d, "in.png", IFF_PNG);
  std::string file = read_file(d / "in.png");
  file[8 + 4 + 4 + 4] = '\x56';  // the first byte of the height
  write_file(d / "in.png", file);
  return {d / "in.png", d / "out.png"};
}

const bad_case bad_cases[] = {
    {"missing_input",
     [](const scratch_dir& d) {
       return std::vector<std::string>{d / "none.png", d / "out.png"};
     },
     3, "No such file", "none.png"},
    {"empty_input",
     [](const scratch_dir& d) {
       write_file(d / "empty.png", "");
       return std::vector<std::string>{d / "empty.png", d / "out.png"};
     },
     3, "empty file", "empty.png"},
    {"not_an_image",
     [](const scratch_dir& d) {
       // The name claims PNG but the content is text, so the refusal has to come from the content.
       write_file(d / "notes.png", "just some text, no picture\n");
       return std::vector<std::string>{d / "notes.png", d / "out.png"};
     },
     3, "not an image", "notes.png"},
    {"truncated_png",
     [](const scratch_dir& d) {
       write_sample(d, "full.png", IFF_PNG);
       write_file(d / "cut.png", truncated(read_file(d / "full.png")));
       unlink((d / "full.png").c_str());
       return std::vector<std::string>{d / "cut.png", d / "out.png"};
     },
     3, "truncated, damaged or unsupported PNG", "cut.png"},
    {"truncated_pbm",
     [](const scratch_dir& d) {
       write_sample(d, "full.pbm", IFF_PNM);
       write_file(d / "cut.pbm", truncated(read_file(d / "full.pbm")));
       unlink((d / "full.pbm").c_str());
       return std::vector<std::string>{d / "cut.pbm", d / "out.png"};
     },
     3, "truncated, damaged or unsupported", "cut.pbm"},
    {"header_only_tiff",
     [](const scratch_dir& d) {
       // A complete little-endian header that puts the first directory at offset 8, which is
       // exactly where the file ends. The length is given because the literal contains zero bytes
       // and would otherwise stop at the first.
       write_file(d / "cut.tif", std::string("II*\0\x08\0\0\0", 8));
       return std::vector<std::string>{d / "cut.tif", d / "out.png"};
     },
     3, "truncated, damaged or unsupported", "cut.tif"},
    {"tiff_page_past_the_end",
     [](const scratch_dir& d) {
       // The damaged page has a correct directory, but its pixels are said to lie at offset 2^30.
       // The file itself has 132 bytes: 8 of header, 10 of pixels (2 per row, 5 rows) and 114 of
       // directory. The expected text asks for Leptonica's own message inside the line.
       write_file(d / "cut.tif", raw_tiff({{13, 5, true}}));
       return std::vector<std::string>{d / "cut.tif", d / "out.png"};
     },
     3, "(Leptonica: ", "cut.tif"},
    // Leptonica's own page loop tries such a page for ever.
    {"unreadable_middle_page",
     [](const scratch_dir& d) {
       // Only the pixels of page 2 are out of reach; the chain of directories is whole. So the
       // pages can be counted, and the message can say 2 of 3.
       write_file(d / "pages.tif", raw_tiff({{20, 9}, {13, 5, true}, {30, 12}}));
       return std::vector<std::string>{d / "pages.tif", d / "out.tif"};
     },
     3, "TIFF file, page 2 of 3", "pages.tif"},
    {"unreadable_last_page",
     [](const scratch_dir& d) {
       write_file(d / "pages.tif", raw_tiff({{20, 9}, {13, 5, true}}));
       return std::vector<std::string>{d / "pages.tif", d / "out.tif"};
     },
     3, "page 2 of 2", "pages.tif"},
    // Pages 1 and 2 are whole; the chain then points past the end.
    {"tiff_cut_after_two_pages",
     [](const scratch_dir& d) {
       const std::string whole = raw_tiff({{20, 9}, {13, 5}, {30, 12}});
       // raw_tiff ends each page with its directory: 2 bytes for the number of entries, nine
       // entries of 12 bytes and a link of 4, together 114. A change to the entries there has to
       // be followed here.
       constexpr size_t kLastDirectory = 2 + 9 * 12 + 4;  // as raw_tiff writes it
       // Cuts off exactly the last directory. The link of page 2 still holds the offset where it
       // began, and that offset now equals the length of the file.
       write_file(d / "pages.tif", whole.substr(0, whole.size() - kLastDirectory));
       return std::vector<std::string>{d / "pages.tif", d / "out.tif"};
     },
     3, "page 3 (its directory lies past the end of the file)", "pages.tif"},
    // The link to page 2 points at byte 2, inside the header.
    {"tiff_link_into_the_header",
     [](const scratch_dir& d) {
       std::string file = raw_tiff({{20, 9}, {13, 5}, {30, 12}});
       put_le32(file, link_after(file, 1), 2);
       write_file(d / "pages.tif", file);
       return std::vector<std::string>{d / "pages.tif", d / "out.tif"};
     },
     3, "page 2 (its directory would start at byte 2, inside the file's 8-byte header)",
     "pages.tif"},
    // libtiff decodes damaged G4 data, filling in rows, and says so.
    {"g4_page_garbled",
     [](const scratch_dir& d) {
       return damaged_g4(d, [](std::string& f) {
         const size_t strip = le32(f, entry_of(f, 2, 273)), bytes = le32(f, entry_of(f, 2, 279));
         for (size_t i = strip + bytes / 3; i < strip + 2 * bytes / 3; ++i) f[i] ^= '\x5a';
       });
     },
     3, "TIFF file, page 2 of 3 (libtiff: Fax4Decode: ", "pages.tif"},
    {"g4_page_cut_short",
     [](const scratch_dir& d) {
       return damaged_g4(d, [](std::string& f) {
         const size_t count = entry_of(f, 2, 279);
         put_le32(f, count, le32(f, count) / 2);
       });
     },
     3, "TIFF file, page 2 of 3 (libtiff: Fax4Decode: ", "pages.tif"},
    {"png_header_checksum_broken", png_with_a_broken_header, 3,
     "damaged or unsupported PNG file (its header chunk, IHDR, fails its checksum", "in.png"},
    // A whole, blank PNG that libpng will not decode.
    {"png_wider_than_libpng_reads",
     [](const scratch_dir& d) {
       write_file(d / "wide.png", blank_png(2147483647, 1));
       return std::vector<std::string>{d / "wide.png", d / "out.png"};
     },
     1,
     "image too large for libpng: 2147483647 x 1 pixels, where libpng's own limits are 1000000 "
     "pixels in width",
     "wide.png"},
    {"directory_as_input",
     [](const scratch_dir& d) {
       mkdir((d / "sub").c_str(), 0755);
       return std::vector<std::string>{d / "sub", d / "out.png"};
     },
     3, "is a directory", "sub"},
    // A page past one call's size in a multi-page TIFF is refused from its
    // header alone, before decoding (a single page would be thinned in tiles).
    {"too_large_for_32_bits",
     [](const scratch_dir& d) {
       write_file(d / "huge.tif", raw_tiff({{20, 9}, {50000, 50000, true}}));
       return std::vector<std::string>{d / "huge.tif", d / "out.tif"};
     },
     1, "too large", "huge.tif"},
    {"huge_tiff_cut_short",
     [](const scratch_dir& d) {
       write_file(d / "huge.tif", raw_tiff({{50000, 50000, true}}));
       return std::vector<std::string>{d / "huge.tif", d / "out.png"};
     },
     3, "damaged or unsupported TIFF file", "huge.tif"},
    // A PBM file of that size is thinned in tiles: only a header is a file cut short.
    {"huge_pbm_cut_short",
     [](const scratch_dir& d) {
       // Only a header: thin refuses from the size alone, before decoding.
       write_file(d / "huge.pbm", "P4\n50000 50000\n");
       return std::vector<std::string>{d / "huge.pbm", d / "out.png"};
     },
     3, "its header claims 50000 x 50000 pixels", "huge.pbm"},
    {"pages_into_png",
     [](const scratch_dir& d) {
       // Two pages are more than a PNG holds. The input is sound and the request is not, hence
       // status 2 and not 3, and the message gives the number of pages.
       const pix_ptr a = shapes(20, 10), b = solid(5, 5);
       PIXA* pixa = pixaCreate(2);
       pixaAddPix(pixa, a.get(), L_CLONE);
       pixaAddPix(pixa, b.get(), L_CLONE);
       pixaWriteMultipageTiff((d / "two.tif").c_str(), pixa);
       pixaDestroy(&pixa);
       return std::vector<std::string>{d / "two.tif", d / "out.png"};
     },
     2, "has 2 pages", "two.tif"},
    {"batch_names_collide",
     [](const scratch_dir& d) {
       for (const char* sub : {"a", "b", "out"}) mkdir((d / sub).c_str(), 0755);
       write_sample(d, "a/x.png", IFF_PNG);
       write_sample(d, "b/x.tif", IFF_TIFF_G4);
       // With -f png both x.png and x.tif would become out/x.png. The line has to name the second
       // of them, b/x.tif, as the one that would overwrite.
       return std::vector<std::string>{d / "a/x.png", d / "b/x.tif", "-f", "png", "-d", d / "out"};
     },
     2, "would overwrite that of", "b/x.tif"},
    // Options are named as typed, wherever getopt stopped; command_line_test.cpp
    // has every refusal of the command line and of the job planning in process.
    {"ambiguous_abbreviation",
     [](const scratch_dir& d) {
       write_sample(d, "in.png", IFF_PNG);
       return std::vector<std::string>{"--i", d / "in.png", d / "out.png"};
     },
     2, "thin: --i: is ambiguous: --iterations, --invert", ""},
    // DIR is made only when its parent exists.
    {"directory_without_a_parent",
     [](const scratch_dir& d) {
       write_sample(d, "in.png", IFF_PNG);
       return std::vector<std::string>{d / "in.png", "-d", d / "no/where"};
     },
     4, "cannot make the directory: its parent", "no/where"},
    {"directory_is_a_dangling_link",
     [](const scratch_dir& d) {
       write_sample(d, "in.png", IFF_PNG);
       // The target does not exist, so looking through the link finds nothing, yet mkdir fails
       // with "File exists" because the name itself is taken.
       symlink("gone", (d / "results").c_str());
       return std::vector<std::string>{d / "in.png", "-d", d / "results"};
     },
     4, "cannot make the directory: File exists", "results"},
    {"format_contradicts_the_extension",
     [](const scratch_dir& d) {
       write_sample(d, "in.png", IFF_PNG);
       return std::vector<std::string>{"-f", "pbm", d / "in.png", d / "out.png"};
     },
     2, "its extension says png, --format says pbm", "out.png"},
    {"control_characters_in_a_name",
     [](const scratch_dir& d) {
       // No such file is made; the point is how its name is printed. The newline, the tab, the
       // escape character and the bell have to appear as text, or the message would spread over
       // two lines or act on the terminal. The subject is empty because the raw path must not be
       // looked for in the line.
       return std::vector<std::string>{d / "two\nlines\tand\x1b[2Ja bell\a.png", d / "out.png"};
     },
     3, "two\\nlines\\tand\\x1b[2Ja bell\\x07.png: No such file", ""},
    {"one_operand",
     [](const scratch_dir& d) {
       write_sample(d, "in.png", IFF_PNG);
       // Here the last argument is the input. Its name does not contain "/out.", so the test does
       // not overwrite it with its marker text.
       return std::vector<std::string>{d / "in.png"};
     },
     2, "needs INPUT and OUTPUT", ""},
    {"plugin_not_a_library",
     [](const scratch_dir& d) {
       write_sample(d, "in.png", IFF_PNG);
       write_file(d / "bogus.so", "not a library");
       return std::vector<std::string>{"--plugin", d / "bogus.so", d / "in.png", d / "out.png"};
     },
     5, "cannot load the plug-in", "bogus.so"},
    {"plugin_lacks_an_operation",
     [](const scratch_dir& d) {
       write_sample(d, "in.png", IFF_PNG);
       return std::vector<std::string>{"--plugin", FAKE_PLUGIN_PATH, d / "in.png", d / "out.png"};
     },
     5,
     "lacks the operation FilterSpace.ImageFilter.ExecuteFilter",
     "",
     {{"FAKE_PLUGIN_MODE", "missing"}}},
    {"settings_failure",
     [](const scratch_dir& d) {
       write_sample(d, "in.png", IFF_PNG);
       return std::vector<std::string>{"--plugin", FAKE_PLUGIN_PATH, d / "in.png", d / "out.png"};
     },
     1,
     "CreateFilterSettings gave 0",
     "in.png",
     {{"FAKE_PLUGIN_MODE", "settings0"}}},
    {"settings_failure_with_dialog",
     [](const scratch_dir& d) {
       write_sample(d, "in.png", IFF_PNG);
       return std::vector<std::string>{"--dialog", "--plugin", FAKE_PLUGIN_PATH, d / "in.png",
                                       d / "out.png"};
     },
     1,
     "CreateFilterSettings gave 0",
     "in.png",
     {{"FAKE_PLUGIN_MODE", "settings0"}}},
    {"execute_failure",
     [](const scratch_dir& d) {
       write_sample(d, "in.png", IFF_PNG);
       return std::vector<std::string>{"--plugin", FAKE_PLUGIN_PATH, d / "in.png", d / "out.png"};
     },
     1,
     "ExecuteFilter gave false",
     "in.png",
     {{"FAKE_PLUGIN_MODE", "execfalse"}}},
    {"dialog_cancelled",
     [](const scratch_dir& d) {
       write_sample(d, "in.png", IFF_PNG);
       return std::vector<std::string>{"--dialog", "--plugin", FAKE_PLUGIN_PATH, d / "in.png",
                                       d / "out.png"};
     },
     6,
     "cancelled in the settings dialog",
     "in.png",
     {{"FAKE_PLUGIN_MODE", "cancel"}}},
};

void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

class BadInput : public ::testing::TestWithParam<bad_case> {};

// Runs one row: setup fills the directory, an old output is planted, and thin has to fail with the
// row's status and one line, leaving the directory as it was.
TEST_P(BadInput, OneLineAnExitCodeAndTheOldOutputIntact) {
  const bad_case& c = GetParam();
  scratch_dir dir;
  std::vector<std::string> args = c.setup(dir);
  // Whatever output the call names exists beforehand and must survive.
  const std::string output = args.back();
  // True when the last argument lies in the scratch directory and contains "/out.". So dir/out.png
  // counts, while a directory given with -d, such as dir/out, and the lone input in.png do not.
  const bool has_output =
      output.rfind(dir.path(), 0) == 0 && output.find("/out.") != std::string::npos;
  if (has_output) write_file(output, "precious");
  // Taken after setup and after the old output is written, so a difference at the end is the work
  // of thin.
  const std::vector<std::string> before = dir.entries();

  thin_call call{args};
  call.env = c.env;
  const thin_result r = run_thin(call);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(line_count(r.err), 1) << r.err;
  EXPECT_EQ(r.err.rfind("thin: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  // Looks at the first character: an empty subject means that there is no file to look for in the
  // message.
  if (*c.subject) {
    EXPECT_NE(r.err.find(dir / c.subject), std::string::npos) << r.err;
  }
  if (has_output) {
    EXPECT_EQ(read_file(output), "precious");
  }
  // Compares names, so it notices a new output as well as a leftover temporary file; what is
  // inside the old output is checked just above.
  EXPECT_EQ(dir.entries(), before) << "a temporary file was left behind";
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(bad_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only what goes wrong while pixels are decoded fails a page: libtiff mends
// page 2's impossible StripByteCounts (0) with a warning, and the page is whole.
TEST(BadInput, ADirectoryLibtiffMendsWithAWarningIsNoDamage) {
  scratch_dir dir;
  std::string file = raw_tiff({{20, 9}, {13, 5}, {30, 12}});
  put_le32(file, entry_of(file, 2, 279), 0);
  write_file(dir / "in.tif", file);
  const thin_result r = thin({dir / "in.tif", dir / "out.tif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<pix_ptr> pages;
  pages.push_back(solid(20, 9));
  pages.push_back(solid(13, 5));
  pages.push_back(solid(30, 12));
  expect_thinned_pages(dir / "out.tif", pages);
}

TEST(BadInput, UnwritableOutputDirectory) {
  scratch_dir dir;
  write_sample(dir, "in.png", IFF_PNG);
  // Stands outside the table because the table's test would first plant an old output at this
  // path, and the directory for it does not exist.
  const thin_result r = thin({dir / "in.png", dir / "no/such/dir/out.png"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(line_count(r.err), 1) << r.err;
  EXPECT_NE(r.err.find("out.png"), std::string::npos) << r.err;
}

// The success side of the test above: the old content gives way to the new image, and nothing but
// the input and the output is left in the directory.
TEST(Output, ReplacesAnExistingFileOnlyWhenComplete) {
  scratch_dir dir;
  const pix_ptr image = shapes(61, 37);
  write_pix(dir / "in.png", image.get(), IFF_PNG);
  write_file(dir / "out.png", "old");
  ASSERT_EQ(thin({dir / "in.png", dir / "out.png"}).status, 0);
  EXPECT_EQ(difference(read_pix(dir / "out.png").get(), reference_thin(image.get(), false).get()),
            "");
  const std::vector<std::string> expected_names{"in.png", "out.png"};
  EXPECT_EQ(dir.entries(), expected_names);
}

TEST(Output, ANameOfAlmostTheLongestLengthIsWritten) {
  scratch_dir dir;
  const pix_ptr image = shapes(61, 37);
  write_pix(dir / "in.png", image.get(), IFF_PNG);
  // Adding even two bytes to this name would pass the limit, so a temporary name made by
  // lengthening the output's own could not be created.
  const std::string name = std::string(250, 'a') + ".png";  // 254 of the 255 bytes allowed
  const thin_result r = thin({dir / "in.png", dir / name});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(difference(read_pix(dir / name).get(), reference_thin(image.get(), false).get()), "");
  const std::vector<std::string> expected_names{name, "in.png"};
  EXPECT_EQ(dir.entries(), expected_names);
}

TEST(Output, ALinkStaysALinkToTheReplacedFile) {
  scratch_dir dir;
  const pix_ptr image = shapes(61, 37);
  write_pix(dir / "in.png", image.get(), IFF_PNG);
  write_file(dir / "kept.png", "old");
  // The target is relative, so it is resolved from the directory of the link and not from the one
  // in which the test runs.
  ASSERT_EQ(symlink("kept.png", (dir / "out.png").c_str()), 0);
  const thin_result r = thin({dir / "in.png", dir / "out.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st = {};
  // lstat describes the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(lstat((dir / "out.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(difference(read_pix(dir / "kept.png").get(), reference_thin(image.get(), false).get()),
            "");
  const std::vector<std::string> expected_names{"in.png", "kept.png", "out.png"};
  EXPECT_EQ(dir.entries(), expected_names);
}

TEST(Output, APipeIsWrittenIntoNotReplaced) {
  scratch_dir dir;
  const pix_ptr image = shapes(61, 37);
  write_pix(dir / "in.png", image.get(), IFF_PNG);
  ASSERT_EQ(mkfifo((dir / "out.pbm").c_str(), 0600), 0);
  // Open before thin runs, so its open does not wait; the small image fits in
  // the pipe's buffer, so its write does not either.
  const int reader = open((dir / "out.pbm").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  thin_call call{{dir / "in.png", dir / "out.pbm"}};
  // Should thin wait on the pipe after all, the test is to fail instead of hanging.
  call.timeout_seconds = 30;
  const thin_result r = run_thin(call);
  std::string bytes;
  char chunk[4096];
  // Runs after thin has ended. With no writer left, read returns what is in the pipe and then 0,
  // which ends the loop.
  for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) bytes.append(chunk, size_t(n));
  close(reader);
  // Checked only after the pipe is emptied and closed, because a failed ASSERT leaves the test at
  // once and would skip the close.
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st = {};
  ASSERT_EQ(lstat((dir / "out.pbm").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // A second directory, because out.pbm in the first one is the pipe. The bytes have to be in a
  // regular file for Leptonica to read them back.
  scratch_dir got;
  write_file(got / "out.pbm", bytes);
  EXPECT_EQ(file_format(got / "out.pbm"), IFF_PNM);
  EXPECT_EQ(difference(read_pix(got / "out.pbm").get(), reference_thin(image.get(), false).get()),
            "");
}

// --- Ctrl-C, SIGTERM, SIGHUP --------------------------------------------------------------------

// The stand-in plug-in runs until thin raises the abort cell ("spin") or
// never stops by itself ("stubborn"), so the signal surely comes during the
// run, on any machine; the file it makes once running says when.
class Interrupt : public ::testing::Test {
 protected:
  void SetUp() override { write_pix(dir / "in.png", shapes(61, 37).get(), IFF_PNG); }
  // Starts thin and returns while it runs, so that the test can send signals; run_thin is for
  // calls that are waited for to the end.
  thin_process start(const char* mode) {
    thin_call call{
        {"--single-core", "--plugin", FAKE_PLUGIN_PATH, dir / "in.png", dir / "out.png"}};
    // The marker goes to `io` and not to `dir`, so the tests can demand that `dir` holds nothing
    // but in.png afterwards.
    call.env = {{"FAKE_PLUGIN_MODE", mode}, {"FAKE_PLUGIN_RUNNING", io / "running"}};
    return thin_process(call, io.path());
  }
  // Waits for a file the plug-in makes: "running" once its run has begun,
  // "running.abort" once it has seen the abort cell raised.
  void await(const std::string& name) const {
    const double begin = now_seconds();
    // Looks every 2 ms for at most 60 seconds. The loop can also end because time is up, so the
    // file is checked once more below.
    while (!exists(io / name) && now_seconds() - begin < 60)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(exists(io / name)) << name << " never came";
  }
  scratch_dir dir;
  scratch_dir io;
};

// Ctrl-C, SIGTERM and SIGHUP alike: the run stops, nothing is written, and
// the exit status is 128 + the signal, as a shell reports it.
const struct {
  int sig;
  int status;
} signal_cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};

TEST_F(Interrupt, FirstSignalStopsTheRunWithNoOutput) {
  for (const auto& c : signal_cases) {
    SCOPED_TRACE(strsignal(c.sig));
    unlink((io / "running").c_str());
    thin_process p = start("spin");
    await("running");
    p.signal(c.sig);
    const thin_result r = p.wait(30);
    EXPECT_EQ(r.status, c.status) << r.err;
    // A behaviour check, not a speed test: "promptly" with a generous bound.
    EXPECT_LT(r.seconds, 5.0);
    // Said by thin itself: not the signal's default action, which would end
    // the process with the same status and no word.
    EXPECT_NE(r.err.find("cancelled, nothing written"), std::string::npos) << r.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.png"});
  }
}

// The plug-in sees the abort cell raised but goes on: the second signal
// alone ends thin.
TEST_F(Interrupt, SecondSignalEndsTheProcessAtOnce) {
  for (const auto& [first, second, status] :
       {std::tuple{SIGINT, SIGINT, 130}, std::tuple{SIGTERM, SIGTERM, 143},
        std::tuple{SIGINT, SIGHUP, 129}}) {
    SCOPED_TRACE(std::string(strsignal(first)) + ", then " + strsignal(second));
    unlink((io / "running").c_str());
    unlink((io / "running.abort").c_str());
    thin_process p = start("stubborn");
    await("running");
    p.signal(first);
    await("running.abort");
    p.signal(second);
    const thin_result r = p.wait(30);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_LT(r.seconds, 5.0);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.png"});
  }
}

// Under nohup SIGHUP is ignored from the start, and thin leaves it so: the
// run goes on to its end.
TEST_F(Interrupt, AnIgnoredSignalStaysIgnored) {
  thin_call call{
      {THIN_PATH, "--single-core", "--plugin", FAKE_PLUGIN_PATH, dir / "in.png", dir / "out.png"}};
  call.program = "/usr/bin/nohup";
  call.env = {{"FAKE_PLUGIN_MODE", "spin"},
              {"FAKE_PLUGIN_RUNNING", io / "running"},
              {"FAKE_PLUGIN_RELEASE", io / "release"}};
  thin_process p(call, io.path());
  await("running");
  p.signal(SIGHUP);
  write_file(io / "release", "");
  const thin_result r = p.wait(60);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(dir / "out.png"));
}

#if defined(__x86_64__)
// Runs thin, traced, up to its first fsync: thin makes it on an output's
// temporary file once every byte is in, just before renaming it into place.
// There it lists `dir` into `at_signal`, sends `sig`, and lets thin go on
// untraced. Returns thin's status (128 + a signal that ended it), or -1 when
// thin ended before any fsync.
int signal_at_first_fsync(const std::vector<std::string>& args, const std::string& err_path,
                          int sig, const std::string& dir, std::vector<std::string>& at_signal) {
  std::vector<std::string> words{THIN_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {  // only async-signal-safe calls until exec
    const int null = open("/dev/null", O_RDWR);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);  // stopped before exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  int pass = 0;  // a signal of thin's own, handed on at the next resume
  for (;;) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, pass);
    pass = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
    const int stop = WSTOPSIG(status);
    if (stop == (SIGTRAP | 0x80)) {
      user_regs_struct regs = {};
      ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
      if (regs.orig_rax != SYS_fsync) continue;
      at_signal = entries_of(dir);
      kill(pid, sig);  // pending until thin runs again
      ptrace(PTRACE_DETACH, pid, nullptr, 0);
      waitpid(pid, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (stop != SIGTRAP && status >> 16 == 0) pass = stop;
  }
}
#endif

// A signal while the output is written: the temporary file beside it, all
// written but not yet renamed, is removed, and nothing else is left.
TEST_F(Interrupt, ASignalWhileWritingRemovesTheTemporaryFile) {
#if defined(__x86_64__)
  for (const auto& c : signal_cases) {
    SCOPED_TRACE(strsignal(c.sig));
    std::vector<std::string> at_signal;
    const int status =
        signal_at_first_fsync({"--plugin", FAKE_PLUGIN_PATH, dir / "in.png", dir / "out.png"},
                              io / "err", c.sig, dir.path(), at_signal);
    const std::string err = read_file(io / "err");
    ASSERT_EQ(at_signal.size(), 2u) << "no temporary file when the signal came; " << err;
    EXPECT_EQ(at_signal[0].rfind(".out.png.thin-", 0), 0u) << at_signal[0];
    EXPECT_EQ(status, c.status) << err;
    EXPECT_NE(err.find("out.png: cancelled, nothing written"), std::string::npos) << err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.png"});
  }
#else
  GTEST_SKIP() << "the test stops thin at a system call, which it finds by x86-64 registers";
#endif
}

// --- information ------------------------------------------------------------------

TEST(Information, VersionHelpAboutAndFormats) {
  thin_result r = thin({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("thin 1.0.0\n", 0), 0u) << r.out;
  r = thin({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* text :
       {"--iterations", "--skeleton", "80 pixels", "--dialog", "--invert", "--otsu",
        "--single-core", "--plugin", "--about", "--formats", "Exit status", "130"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  // Run to the end, this thinning leaves some lines two pixels wide.
  EXPECT_NE(r.out.find("not always one pixel wide"), std::string::npos) << r.out;
  r = thin({"--about"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Morfológiai vékonyítás"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Morfológiai (bináris) szűrők"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1020000"), std::string::npos) << r.out;
  r = thin({"--formats"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out.rfind("InputImageCount = 1\nOutputImageCount = 1\nInputImage0\n  PinName = Input\n", 0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find("OutputImage0\n  PinName = Output\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    Channel0 = 1\n"), std::string::npos) << r.out;
}

// 1234567 as "1,234,567".
std::string with_commas(int64_t n) {
  std::string digits = std::to_string(n);
  // Goes from right to left, so an inserted comma does not shift the places still to come: 1234567
  // has 7 digits, gets one at 4 and then one at 1. For 100 the first place is 0 and nothing is
  // inserted.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<size_t>(at), ",");
  return digits;
}

TEST(Information, VerboseSummaryCountsObjectPixels) {
  scratch_dir dir;
  const pix_ptr image = shapes(61, 37);
  write_pix(dir / "in.png", image.get(), IFF_PNG);
  const thin_result r = thin({"--verbose", dir / "in.png", dir / "out.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Black is the object here, so the expected numbers are the black pixels of the input and of the
  // reference's result, not of thin's own output.
  const std::string counts = "object pixels " + with_commas(black_pixels(image.get())) + " -> " +
                             with_commas(black_pixels(reference_thin(image.get(), false).get()));
  EXPECT_EQ(line_count(r.err), 1) << r.err;
  EXPECT_NE(r.err.find("61 x 37"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(counts), std::string::npos) << r.err;
}

TEST(Information, ATerminalShowsProgressAndASummary) {
  scratch_dir dir;
  // Long enough for a few draws of the bar (one every 100 ms) even with the
  // fast kernels: a solid square peels one ring per iteration, 1500 of them,
  // on one core (several finish it before the bar is first drawn).
  const pix_ptr image = solid(3000, 3000);
  write_pix(dir / "in.png", image.get(), IFF_PNG);
  thin_call call{{"--single-core", dir / "in.png", dir / "out.png"}};
  call.stderr_terminal = true;
  const thin_result r = run_thin(call);
  ASSERT_EQ(r.status, 0) << r.err;
  // The cells tell the current iteration's share, never how many ran: each
  // draw is the name, a mark, the time spent and the share labelled as the
  // iteration's; no iteration number, nothing that fills up like a bar.
  const std::regex draw(R"(in\.png [|/\\-] \d+:\d\d, this iteration \d+%)");
  const std::string shown = r.err.substr(0, r.err.find("thin: "));
  int draws = 0;
  for (size_t at = 0; (at = shown.find("\r\033[K", at)) != std::string::npos; ++draws) {
    at += 4;
    const std::string d = shown.substr(at, shown.find('\r', at) - at);
    if (!d.empty()) {
      EXPECT_TRUE(std::regex_match(d, draw)) << d;
    }
  }
  EXPECT_GT(draws, 0) << r.err;
  EXPECT_NE(r.err.find(" 0:0"), std::string::npos) << r.err;  // the time spent
  EXPECT_NE(r.err.find("3,000 x 3,000"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("object pixels 9,000,000 -> "), std::string::npos) << r.err;

  write_pix(dir / "small.png", shapes(61, 37).get(), IFF_PNG);
  thin_call quiet{{"--quiet", dir / "small.png", dir / "out.png"}};
  quiet.stderr_terminal = true;
  const thin_result q = run_thin(quiet);
  ASSERT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(q.err, "");
}

// The dialog's slider shows 0 (skeleton) to 40, and Apply with it unmoved
// keeps the limit the dialog was opened at: thin opens it at a limit it can
// show, so what the window shows is what runs (and what the summary names).
TEST(Dialog, OpensAtTheLimitItsApplyRuns) {
  scratch_dir dir;
  write_pix(dir / "in.png", shapes(20, 10).get(), IFF_PNG);
  write_file(dir / "far.txt", "<><FilteringIterationsLimit>100</FilteringIterationsLimit></>");
  write_file(dir / "none.txt", "<><FilteringIterationsLimit>-1</FilteringIterationsLimit></>");
  const struct {
    std::vector<std::string> options;
    const char* shown;
    const char* summary;
  } cases[] = {
      {{}, "40", "limit 40 iterations"},  // not "no iteration limit" behind a 40
      {{"-n", "7"}, "7", "limit 7 iterations"},
      {{"-n", "40"}, "40", "limit 40 iterations"},
      {{"-s"}, "0", "skeleton limit (40 iterations)"},
      {{"--settings", dir / "far.txt"}, "40", "limit 40 iterations"},
      {{"--settings", dir / "none.txt"}, "0", "skeleton limit (40 iterations)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-v", "--dialog", "--plugin", FAKE_PLUGIN_PATH};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {dir / "in.png", dir / "out.png"});
    thin_call call{args};
    call.env = {{"FAKE_PLUGIN_MODE", "dialog"}, {"FAKE_PLUGIN_SHOWN", dir / "shown"}};
    const thin_result r = run_thin(call);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "shown"), c.shown) << r.err;
    EXPECT_NE(r.err.find(c.summary), std::string::npos) << r.err;
  }
  // A limit the slider cannot show is refused before anything runs.
  const thin_result r = thin({"--dialog", "-n", "41", dir / "in.png", dir / "out41.png"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("--iterations: cannot be more than 40 with --dialog"), std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(dir / "out41.png"));
}

bool on_path(const std::string& program) {
  thin_call call{{"-c", "command -v " + program + " >/dev/null"}};
  call.program = "/bin/sh";
  return run_thin(call).status == 0;
}

// The real dialog on a private X server, applied with a real key press and
// the slider never moved: the run is the limit the window opened at. A
// square of 200 x 200 needs about 100 iterations, so a run without a limit
// behind the window's 40 shows.
TEST(Dialog, ApplyWithTheSliderUnmovedRunsWhatTheWindowShows) {
  const std::string module =
      std::string(THIN_PATH).substr(0, std::string(THIN_PATH).rfind('/')) + "/libthinning_ui.so";
  if (!exists(module)) GTEST_SKIP() << "no dialog module in this build";
  for (const char* tool : {"Xvfb", "xdotool"})
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
  scratch_dir dir;
  const pix_ptr image = solid(200, 200);
  write_pix(dir / "in.png", image.get(), IFF_PNG);
  const struct {
    std::vector<std::string> options;
    int32_t limit;
  } cases[] = {{{}, 40}, {{"-n", "7"}, 7}};
  for (const auto& c : cases) {
    std::string options;
    for (const std::string& o : c.options) options += " " + o;
    // Xvfb names its display once it takes connections; xdotool waits for
    // the window, gives it the keyboard and presses Space on Apply, where
    // the focus starts.
    thin_call call{{"-c", R"(
      set -e
      mkfifo "$DIR/display"
      Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$DIR/display" 2>/dev/null &
      xvfb=$!
      trap 'kill $xvfb' EXIT
      read -r number <"$DIR/display"
      export DISPLAY=:$number
      "$THIN" -v --dialog)" + options +
                              R"( "$DIR/in.png" "$DIR/out.png" &
      thin=$!
      xdotool search --sync --onlyvisible --name '^Morphological Thinning$'         windowfocus --sync key space
      wait $thin)"}};
    call.program = "/bin/sh";
    call.env = {{"DIR", dir.path()},
                {"THIN", THIN_PATH},
                {"QT_QPA_PLATFORM", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt}};
    call.timeout_seconds = 120;
    const thin_result r = run_thin(call);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("limit " + std::to_string(c.limit) + " iterations"), std::string::npos)
        << r.err;
    EXPECT_EQ(difference(read_pix(dir / "out.png").get(),
                         reference_thin(image.get(), false, c.limit).get()),
              "");
    unlink((dir / "display").c_str());
  }
}

TEST(Dialog, WithoutADisplayTheDialogCountsAsCancelled) {
  scratch_dir dir;
  write_sample(dir, "in.png", IFF_PNG);
  thin_call call{{"--dialog", dir / "in.png", dir / "out.png"}};
  // An empty optional stands for a variable that is to be absent. All three have to go: on a
  // desktop machine the dialog could otherwise open and wait for someone to answer it.
  call.env = {{"DISPLAY", std::nullopt},
              {"WAYLAND_DISPLAY", std::nullopt},
              {"QT_QPA_PLATFORM", std::nullopt}};
  call.timeout_seconds = 60;
  const thin_result r = run_thin(call);
  // The same status as for a dialog that the user cancels; dialog_cancelled in the table above
  // expects it too.
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_FALSE(exists(dir / "out.png"));
}

}  // namespace
}  // namespace hosttest
