// The vector band evaluators against the portable ones, run by run: a tile
// map asks for any run of words k0 .. k1 of a band, so every start and end
// word must give the same output bytes, the same deletion count and the
// same changed bits, and no byte outside the run may be touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/fast_kernel.h"
#include "support/records.h"

namespace FilterSpace::fast {
namespace {

struct Geometry {
  int32_t width, height;
  int32_t in_extra;   // bytes past the row's last one in the input stride
  int32_t x0, w;      // the rectangle's columns (w < 1: to the right edge)
  int32_t out_extra;  // bytes past the rectangle's last one in the output stride
  bool stripes;       // rows white, black, black, ...: every pixel of the black
                      // rows below a white one deleted at once
};

// Widths around the word grid and the grids of four and eight words,
// rectangles off the image's left edge, odd strides, and an image wide
// enough for several passes of the row-by-row columns.
const Geometry kGeometries[] = {
    {255, 7, 0, 0, 0, 0, false},      {256, 9, 1, 0, 0, 0, false},
    {257, 5, 0, 0, 0, 3, false},      {319, 6, 3, 0, 0, 0, false},
    {320, 40, 0, 0, 0, 0, false},     {321, 8, 0, 0, 0, 1, false},
    {576, 30, 0, 0, 0, 0, false},     {577, 20, 5, 0, 0, 0, false},
    {700, 35, 2, 0, 0, 0, false},     {1000, 3, 0, 8, 0, 0, false},
    {1000, 18, 1, 56, 900, 0, false}, {1000, 9, 0, 40, 900, 0, false},
    {1300, 12, 0, 64, 833, 2, false}, {1300, 10, 0, 200, 0, 0, false},
    {1027, 2, 7, 320, 700, 0, false}, {290, 1, 0, 0, 0, 0, false},
    {17000, 40, 3, 0, 0, 0, false},   {17000, 6, 0, 0, 0, 0, true},
    // The same around the grid of eight words.
    {511, 5, 0, 0, 0, 0, false},      {512, 9, 1, 0, 0, 0, false},
    {513, 6, 0, 0, 0, 2, false},      {1025, 33, 2, 0, 0, 0, false},
    {1600, 7, 0, 0, 1088, 1, false},  {2100, 7, 0, 136, 1500, 1, false},
};

// Pixels that differ between two band outputs over whole rows of the
// stride, as "N pixels differ, first at (x, y)" in output coordinates.
std::string difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                       int32_t stride) {
  int64_t count = 0;
  size_t first = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int bits = __builtin_popcount(static_cast<uint8_t>(a[i] ^ b[i]));
    if (bits > 0 && count == 0)
      first = i * 8 + static_cast<size_t>(__builtin_clz(static_cast<uint8_t>(a[i] ^ b[i])) - 24);
    count += bits;
  }
  if (count == 0) return "";
  const size_t row_bits = static_cast<size_t>(stride) * 8;
  return std::to_string(count) + " pixels differ, first at (" + std::to_string(first % row_bits) +
         ", " + std::to_string(first / row_bits) + ")";
}

struct Result {
  int32_t deleted;
  std::vector<uint8_t> out;
  std::vector<uint64_t> changed;
};

Result evaluate(BandFunction band, const filtersettings& f, int32_t y, int32_t rows, int32_t x0,
                int32_t w, int32_t k0, int32_t k1, bool track) {
  const int32_t words = (w + 63) / 64;
  // Patterns that show every byte written and every bit ORed in.
  Result r{0, std::vector<uint8_t>(static_cast<size_t>(rows) * f.OutStride, 0x5A),
           std::vector<uint64_t>(static_cast<size_t>(words), 0x0101010101010101ULL)};
  const Band b{&f, y, rows, r.out.data(), x0, w, track ? r.changed.data() : nullptr};
  r.deleted = band(b, k0, k1);
  return r;
}

struct Evaluators {
  const char* name;
  const BandFunction* bands;
  bool (*supported)();
};

void PrintTo(const Evaluators& e, std::ostream* os) { *os << e.name; }

// What this processor runs (the others are left out, as in the kernel tables).
std::vector<Evaluators> runnable_evaluators() {
  std::vector<Evaluators> all = {{"avx2", kAvx2Bands, avx2_supported},
                                 {"avx512", kAvx512Bands, avx512_supported}};
  std::erase_if(all, [](const Evaluators& e) { return !e.supported(); });
  return all;
}

class VectorBands : public ::testing::TestWithParam<Evaluators> {};

TEST_P(VectorBands, AgreeWithThePortableOnesOnEveryRunOfWords) {
  const Evaluators& e = GetParam();
  std::mt19937 rng(2024);
  for (const Geometry& g : kGeometries) {
    const int32_t row_bytes = (g.width + 7) / 8;
    const int32_t in_stride = row_bytes + g.in_extra;
    std::vector<uint8_t> in(static_cast<size_t>(in_stride) * g.height);
    // Denser object than noise in some rows, so that every element matches.
    for (size_t i = 0; i < in.size(); ++i) {
      const uint8_t a = static_cast<uint8_t>(rng()), b = static_cast<uint8_t>(rng());
      const size_t y = i / in_stride;
      in[i] = g.stripes ? (y % 3 == 0 ? 0xFF : 0x00) : y % 3 == 0 ? a & b : a;
    }
    const int32_t w = g.w < 1 ? g.width - g.x0 : g.w;
    const int32_t words = (w + 63) / 64;
    // Each evaluation writes into an output of its own.
    const filtersettings f = testsupport::record_of(g.width, g.height)
                                 .in(in.data(), in_stride)
                                 .out(nullptr, (w + 7) / 8 + g.out_extra);

    // Every run on narrow rectangles; on wide ones short runs at both ends
    // and long runs to the right edge.
    std::vector<std::pair<int32_t, int32_t>> runs;
    for (int32_t k0 = 0; k0 < words; ++k0)
      for (int32_t k1 = k0 + 1; k1 <= words; ++k1) {
        const bool ends = k0 < 5 || k1 > words - 5;
        if (words <= 24 || (ends && k1 - k0 <= 9) || (k1 == words && k0 % 19 == 0) ||
            (k0 == 0 && k1 % 19 == 0))
          runs.emplace_back(k0, k1);
      }
    // Bands at the top, in the middle and at the bottom, of one row, a few
    // rows, and more rows than a byte of counts holds.
    std::vector<std::pair<int32_t, int32_t>> bands = {{0, 1}, {0, g.height}};
    if (g.height > 3) bands.push_back({1, g.height - 2});
    if (g.height > 2) bands.push_back({g.height - 2, 2});

    for (int32_t pass = 0; pass < 8; ++pass)
      for (const auto& [y, rows] : bands)
        for (const auto& [k0, k1] : runs) {
          const bool track = (k0 + k1 + pass) % 2 == 0;
          const Result want =
              evaluate(kPortableBands[pass], f, y, rows, g.x0, w, k0, k1, track);
          const Result got = evaluate(e.bands[pass], f, y, rows, g.x0, w, k0, k1, track);
          SCOPED_TRACE(::testing::Message()
                       << g.width << " x " << g.height << " rect x " << g.x0 << " w " << w
                       << " pass " << pass << " band " << y << "+" << rows << " words " << k0
                       << ".." << k1 << (track ? " tracked" : ""));
          ASSERT_EQ(difference(got.out, want.out, f.OutStride), "");
          ASSERT_EQ(got.deleted, want.deleted);
          ASSERT_EQ(got.changed, want.changed);
        }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, VectorBands,
                         ::testing::ValuesIn(runnable_evaluators()),
                         [](const auto& info) { return std::string(info.param.name); });
// Without AVX2 there is nothing to compare: the kernel tests' note says which kernels are left out.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(VectorBands);

}  // namespace
}  // namespace FilterSpace::fast
