// `thin` on images past one call's size: tiled rounds, which must give
// bit for bit what one call on the whole image gives. THIN_TEST_TILES
// sends small images down that path with small tiles.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "fixtures.h"
#include "thin_process.h"

namespace hosttest {
namespace {

// Thick random discs and rectangles, some cut by the image's edge.
pix_ptr blobs(int32_t w, int32_t h, unsigned seed) {
  std::mt19937 random(seed);
  pix_ptr pix(pixCreate(w, h, 1));
  for (int k = 0; k < 25; ++k) {
    const int32_t cx = int32_t(random() % uint32_t(w)), cy = int32_t(random() % uint32_t(h));
    const int32_t r = 3 + int32_t(random() % 28);
    if (k % 3 == 0) {
      pixRasterop(pix.get(), cx - r, cy - r / 2, 2 * r, r, PIX_SET, nullptr, 0, 0);
      continue;
    }
    for (int32_t y = std::max(0, cy - r); y < std::min(h, cy + r); ++y)
      for (int32_t x = std::max(0, cx - r); x < std::min(w, cx + r); ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r) pixSetPixel(pix.get(), x, y, 1);
  }
  return pix;
}

// Straight and slanted bands of several widths across the whole image, so
// they cross tile edges and corners, and a frame on the image's edge.
pix_ptr bands(int32_t w, int32_t h) {
  pix_ptr pix(pixCreate(w, h, 1));
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const bool slant = (x + 2 * y) % 61 < 9 || (3 * x - y + 1000) % 83 < 17;
      const bool frame = x < 5 || y < 3 || x >= w - 7 || y >= h - 4;
      const bool cross = (x > w / 2 - 12 && x < w / 2 + 12) || (y > h / 3 && y < h / 3 + 21);
      if (slant || frame || cross) pixSetPixel(pix.get(), x, y, 1);
    }
  return pix;
}

pix_ptr noise(int32_t w, int32_t h, unsigned seed) {
  std::mt19937 random(seed);
  pix_ptr pix(pixCreate(w, h, 1));
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      if (random() % 100 < 55) pixSetPixel(pix.get(), x, y, 1);
  return pix;
}

// Every case runs each limit. Tiles are given as TILE:ITERATIONS; the
// halo is 8 pixels per iteration, and tiles below halo + 8 are enlarged.
struct tiled_case {
  const char* name;
  std::function<pix_ptr()> image;
  const char* tiles;
  bool single_core;
  const char* input_format;  // "pbm": the huge image's own reader and writers
  const char* output;        // the output's extension
};

const tiled_case tiled_cases[] = {
    {"BlobsTilesBelowTheHalo", [] { return blobs(203, 171, 1); }, "8:2", false, "png", "png"},
    {"BlobsTilesEqualToTheHalo", [] { return blobs(203, 171, 2); }, "16:2", true, "pbm", "pbm"},
    {"BlobsTilesJustPastTheHalo", [] { return blobs(203, 171, 3); }, "24:2", false, "pbm", "tif"},
    {"BlobsTilesWiderThanTheHalo", [] { return blobs(250, 190, 4); }, "64:3", false, "pbm", "png"},
    {"BandsAcrossManyTiles", [] { return bands(301, 257); }, "40:2", false, "pbm", "pbm"},
    {"BandsOneIterationARound", [] { return bands(173, 149); }, "16:1", true, "png", "pbm"},
    {"BandsLongRounds", [] { return bands(301, 257); }, "128:7", false, "pbm", "pbm"},
    {"NoiseSmallTiles", [] { return noise(97, 83, 5); }, "24:1", false, "pbm", "pbm"},
    {"ShapesOneTileWholeImage", [] { return shapes(61, 37); }, "512:4", true, "pbm", "pbm"},
    {"ShapesUnevenLastTiles", [] { return shapes(389, 211); }, "56:3", false, "png", "tif"},
};

void PrintTo(const tiled_case& c, std::ostream* os) { *os << c.name << " (" << c.tiles << ")"; }

class Tiled : public ::testing::TestWithParam<tiled_case> {};

TEST_P(Tiled, EqualsOneCallOnTheWholeImage) {
  const tiled_case& c = GetParam();
  scratch_dir dir;
  const pix_ptr image = c.image();
  const std::string in = dir / (std::string("in.") + c.input_format);
  write_pix(in, image.get(), std::string(c.input_format) == "pbm" ? IFF_PNM : IFF_PNG);
  for (int32_t limit : {1, 2, 3, 7, 40, INT32_MAX}) {
    for (bool invert : {false, true}) {
      if (invert && limit != INT32_MAX) continue;  // white as object: once, to the end
      SCOPED_TRACE("limit " + std::to_string(limit) + (invert ? ", inverted" : ""));
      const std::string out = dir / (std::string("out.") + c.output);
      std::vector<std::string> args;
      if (limit != INT32_MAX) args = {"-n", std::to_string(limit)};
      if (c.single_core) args.push_back("-1");
      if (invert) args.push_back("-i");
      args.insert(args.end(), {in, out});
      thin_call call{args};
      call.env = {{"THIN_TEST_TILES", c.tiles}};
      const thin_result r = run_thin(call);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(difference(read_pix(out).get(), reference_thin(image.get(), invert, limit).get()),
                "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Tiled, ::testing::ValuesIn(tiled_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain PBM (P1) file takes the same reader; its text must hold pixels.
TEST(TiledInput, PlainPbmAndItsErrors) {
  scratch_dir dir;
  const pix_ptr image = blobs(83, 61, 9);
  std::string text = "P1\n# made by the test\n83 61\n";
  for (int32_t y = 0; y < 61; ++y) {
    for (int32_t x = 0; x < 83; ++x) {
      l_uint32 v = 0;
      pixGetPixel(image.get(), x, y, &v);
      text += v ? "1" : "0";
      text += x % 7 == 0 ? "\n" : " ";
    }
  }
  write_file(dir / "in.pbm", text);
  thin_call call{{"-v", dir / "in.pbm", dir / "out.pbm"}};
  call.env = {{"THIN_TEST_TILES", "16:2"}};
  thin_result r = run_thin(call);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(difference(read_pix(dir / "out.pbm").get(), reference_thin(image.get(), false).get()),
            "");
  // The summary counts the object pixels as the ordinary path does (the
  // width leaves spare bits in each row's last byte).
  const thin_result whole = run_thin(thin_call{{"-v", dir / "in.pbm", dir / "whole.pbm"}});
  const auto counts = [](const std::string& err) {
    const size_t at = err.find("object pixels");
    return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
  };
  EXPECT_EQ(counts(r.err), counts(whole.err)) << whole.err;
  EXPECT_NE(counts(r.err), "");

  struct bad_file {
    std::string bytes, says;
  };
  for (const bad_file& bad : {bad_file{"P1\n3 2\n1 0 1\n0 1", "pixels end at row 2 of 2"},
                              bad_file{"P1\n3 2\n1 0 1\n0 7 1\n", "not a pixel"},
                              bad_file{"P4\n20 5\n\x01\x02\x03", "its header claims 20 x 5"}}) {
    write_file(dir / "bad.pbm", bad.bytes);
    thin_call bad_call{{dir / "bad.pbm", dir / "bad_out.pbm"}};
    bad_call.env = {{"THIN_TEST_TILES", "16:2"}};
    r = run_thin(bad_call);
    EXPECT_EQ(r.status, 3) << bad.says;
    EXPECT_NE(r.err.find(bad.says), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(dir / "bad_out.pbm").good());
  }
}

// Grey, colour and transparent images read row by row on the huge image's
// path are made black and white exactly as the ordinary reader makes them:
// the same result, and the same Otsu threshold in the summary.
TEST(TiledInput, GreyAndColourBinariseAsTheOrdinaryReaderDoes) {
  scratch_dir dir;
  constexpr int32_t w = 157, h = 113;
  std::mt19937 random(21);
  pix_ptr grey(pixCreate(w, h, 8));
  pix_ptr colour(pixCreate(w, h, 32));
  pix_ptr clear(pixCreate(w, h, 32));
  pixSetSpp(clear.get(), 4);
  const pix_ptr shape = blobs(w, h, 8);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      l_uint32 black = 0;
      pixGetPixel(shape.get(), x, y, &black);
      const int v = std::clamp(int(black ? 60 : 190) + int(random() % 70) - 35, 0, 255);
      pixSetPixel(grey.get(), x, y, l_uint32(v));
      l_uint32 word = 0;
      composeRGBAPixel(v, 255 - v / 2, v / 3, 255, &word);
      pixSetPixel(colour.get(), x, y, word);
      composeRGBAPixel(v, v, v, l_int32(random() % 256), &word);
      pixSetPixel(clear.get(), x, y, word);
    }
  const pix_ptr palette(pixConvertGrayToColormap(grey.get()));
  struct file {
    const char* name;
    PIX* pix;
    int format;
  };
  const file files[] = {
      {"grey.png", grey.get(), IFF_PNG},      {"colour.png", colour.get(), IFF_PNG},
      {"clear.png", clear.get(), IFF_PNG},    {"palette.png", palette.get(), IFF_PNG},
      {"grey.tif", grey.get(), IFF_TIFF_ZIP}, {"colour.tif", colour.get(), IFF_TIFF}};
  for (const file& f : files) {
    write_pix(dir / f.name, f.pix, f.format);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"-t", "100"}, {"--otsu"}, {"--otsu", "-i"}}) {
      SCOPED_TRACE(std::string(f.name) + (options.empty() ? "" : " " + options[0]));
      std::vector<std::string> args = options;
      args.insert(args.end(), {"-v", dir / f.name, dir / "whole.pbm"});
      const thin_result whole = run_thin(thin_call{args});
      ASSERT_EQ(whole.status, 0) << whole.err;
      args.back() = dir / "tiled.pbm";
      thin_call tiled_call{args};
      tiled_call.env = {{"THIN_TEST_TILES", "24:2"}};
      const thin_result tiled = run_thin(tiled_call);
      ASSERT_EQ(tiled.status, 0) << tiled.err;
      EXPECT_EQ(difference(read_pix(dir / "tiled.pbm").get(), read_pix(dir / "whole.pbm").get()),
                "");
      // The summary's threshold; its time differs.
      const auto threshold = [](const std::string& err) {
        const size_t at = err.find("Otsu");
        return at == std::string::npos ? std::string() : err.substr(at, 20);
      };
      EXPECT_EQ(threshold(tiled.err), threshold(whole.err)) << whole.err;
    }
  }
}

// The plug-in's failures and the dialog's Cancel end a tiled run as they
// end a whole-image one: its exit status and message, nothing written.
TEST(TiledFailures, ExitStatusAndNothingWritten) {
  struct failing {
    const char* mode;
    bool dialog;
    int status;
    const char* says;
  };
  for (const failing& f : {failing{"cancel", true, 6, "cancelled in the settings dialog"},
                           failing{"execfalse", false, 1, "ExecuteFilter gave false"},
                           failing{"settings0", false, 1, "CreateFilterSettings gave 0"},
                           failing{"settings0", true, 1, "CreateFilterSettings gave 0"}}) {
    SCOPED_TRACE(std::string(f.mode) + (f.dialog ? " with the dialog" : ""));
    scratch_dir dir;
    write_pix(dir / "in.pbm", shapes(389, 211).get(), IFF_PNM);
    std::vector<std::string> args = {"--plugin", FAKE_PLUGIN_PATH, dir / "in.pbm", dir / "out.pbm"};
    if (f.dialog) args.insert(args.begin(), "--dialog");
    thin_call call{args};
    call.env = {{"FAKE_PLUGIN_MODE", f.mode}, {"THIN_TEST_TILES", "40:2"}};
    const thin_result r = run_thin(call);
    EXPECT_EQ(r.status, f.status) << r.err;
    EXPECT_NE(r.err.find(f.says), std::string::npos) << r.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.pbm"});
  }
}

// --save-settings keeps the settings of the run (the window that stood for
// the image), and --settings gives a tiled run its limit.
TEST(TiledSettings, SavedAndReused) {
  scratch_dir dir;
  const pix_ptr image = bands(173, 149);
  write_pix(dir / "in.pbm", image.get(), IFF_PNM);
  thin_call save{{"-n", "3", "--save-settings", dir / "kept.xml", dir / "in.pbm", dir / "a.pbm"}};
  save.env = {{"THIN_TEST_TILES", "40:2"}};
  thin_result r = run_thin(save);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(dir / "kept.xml").find("FilteringIterationsLimit"), std::string::npos);
  thin_call reuse{{"--settings", dir / "kept.xml", dir / "in.pbm", dir / "b.pbm"}};
  reuse.env = {{"THIN_TEST_TILES", "40:2"}};
  r = run_thin(reuse);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(difference(read_pix(dir / "b.pbm").get(), reference_thin(image.get(), false, 3).get()),
            "");
}

// Ctrl-C while tiles of a round run on several threads, each in a call of
// the stand-in plug-in that lasts until the abort cell is raised; the
// stand-in clears the cell as each call ends, as the plug-in does, so the
// calls still running must be told again. The signal comes once the bar
// shows the round, whatever the machine's speed.
TEST(TiledInterrupt, CtrlCDuringARoundLeavesNothing) {
  scratch_dir dir, io;
  write_pix(dir / "in.png", shapes(389, 211).get(), IFF_PNG);
  thin_call call{{"--plugin", FAKE_PLUGIN_PATH, dir / "in.png", dir / "out.png"}};
  call.env = {{"FAKE_PLUGIN_MODE", "spin"},
              {"FAKE_PLUGIN_RUNNING", io / "running"},
              {"THIN_TEST_TILES", "40:2"}};
  call.stderr_terminal = true;
  thin_process p(call, io.path());
  const double begin = now_seconds();
  while (p.terminal_text().find("round 1, tiles 0/") == std::string::npos &&
         now_seconds() - begin < 60)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(p.terminal_text().find("round 1, tiles 0/"), std::string::npos) << p.terminal_text();
  // The time spent before the round, as the whole-image line shows it: no share of the run.
  EXPECT_NE(p.terminal_text().find(" 0:0"), std::string::npos) << p.terminal_text();
  EXPECT_EQ(p.terminal_text().find('%'), std::string::npos) << p.terminal_text();
  p.signal(SIGINT);
  const thin_result r = p.wait(60);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find("cancelled, nothing written"), std::string::npos) << r.err;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.png"});
}

// Once for real: a PBM grid of copies of one sample with background
// between them, past 2^31 - 1 pixels, written and checked row by row (the
// test never holds it unpacked). The result must be the same grid of the
// sample thinned alone.
TEST(TiledHuge, GridPastOneCallIsTheGridOfTheCopyThinnedAlone) {
  struct sysinfo info = {};
  // thin holds the file and about one more packed copy; leave room for the rest.
  constexpr int32_t cell_w = 2400, cell_h = 2000, cols = 20, rows = 23;
  constexpr int64_t width = int64_t(cell_w) * cols, height = int64_t(cell_h) * rows;
  static_assert(width * height > INT32_MAX);
  const uint64_t packed = uint64_t(width / 8) * uint64_t(height);
  if (sysinfo(&info) != 0 || uint64_t(info.freeram + info.bufferram) * info.mem_unit < 4 * packed)
    GTEST_SKIP() << "needs about " << 4 * packed / (1 << 20)
                 << " MiB of free memory for a grid past 2^31 - 1 pixels";

  // The sample: blobs and bands kept 4 pixels from its edge, so copies never touch.
  pix_ptr sample(pixCreate(cell_w, cell_h, 1));
  {
    const pix_ptr inner = blobs(cell_w - 8, cell_h - 8, 11);
    const pix_ptr lines = bands(cell_w - 8, cell_h - 8);
    pixRasterop(inner.get(), 0, 0, cell_w - 8, cell_h - 8, PIX_SRC | PIX_DST, lines.get(), 0, 0);
    pixRasterop(sample.get(), 4, 4, cell_w - 8, cell_h - 8, PIX_SRC, inner.get(), 0, 0);
  }
  const auto rows_of = [](PIX* pix) {
    // PBM rows: 1 is black, leftmost pixel in the top bit; the width is a multiple of 8.
    std::vector<std::string> out(size_t(pixGetHeight(pix)), std::string(cell_w / 8, '\0'));
    for (int32_t y = 0; y < pixGetHeight(pix); ++y)
      for (int32_t x = 0; x < cell_w; ++x) {
        l_uint32 v = 0;
        pixGetPixel(pix, x, y, &v);
        if (v) out[size_t(y)][size_t(x / 8)] |= char(0x80 >> (x % 8));
      }
    return out;
  };
  const std::vector<std::string> in_rows = rows_of(sample.get());
  const std::vector<std::string> want_rows = rows_of(reference_thin(sample.get(), false).get());

  scratch_dir dir;
  {
    std::ofstream f(dir / "grid.pbm", std::ios::binary);
    f << "P4\n" << width << " " << height << "\n";
    std::string line;
    for (int64_t y = 0; y < height; ++y) {
      line.clear();
      for (int c = 0; c < cols; ++c) line += in_rows[size_t(y % cell_h)];
      f.write(line.data(), std::streamsize(line.size()));
    }
    ASSERT_TRUE(f.good());
  }
  thin_call call{{"-v", dir / "grid.pbm", dir / "out.pbm"}};
  call.timeout_seconds = 600;
  const thin_result r = run_thin(call);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("46,000"), std::string::npos) << r.err;
  std::ifstream f(dir / "out.pbm", std::ios::binary);
  std::string magic, w, h;
  f >> magic >> w >> h;
  ASSERT_EQ(magic + " " + w + " " + h,
            "P4 " + std::to_string(width) + " " + std::to_string(height));
  f.get();
  std::string line(size_t(width / 8), '\0');
  int64_t bad_rows = 0, first_bad = -1;
  for (int64_t y = 0; y < height; ++y) {
    f.read(line.data(), std::streamsize(line.size()));
    ASSERT_TRUE(f.good()) << "output ends at row " << y;
    std::string want;
    for (int c = 0; c < cols; ++c) want += want_rows[size_t(y % cell_h)];
    if (line != want && bad_rows++ == 0) first_bad = y;
  }
  EXPECT_EQ(bad_rows, 0) << "first at row " << first_bad;
}

}  // namespace
}  // namespace hosttest
