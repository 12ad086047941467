// Writes the benchmarks' thick-shape and text-page images as PBM files, so
// that peers outside this build (scikit-image, scripts/skimage_bench.py)
// thin exactly the images bench_thinning does.
//   dump_images DIR
#include <cstdio>
#include <string>

#include "bench_images.h"

namespace {

// PBM (P4): 1 is black, as our object pixels are.
bool write_pbm(const bench::Packed& img, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P4\n%d %d\n", img.width, img.height);
  const int32_t row_bytes = (img.width + 7) / 8;
  std::string row(static_cast<size_t>(row_bytes), '\0');
  bool ok = true;
  for (int32_t y = 0; y < img.height && ok; ++y) {
    const uint8_t* src = img.bytes.data() + static_cast<size_t>(y) * img.stride;
    for (int32_t b = 0; b < row_bytes; ++b) row[static_cast<size_t>(b)] = static_cast<char>(~src[b]);
    ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
  }
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dump_images DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (int32_t size : {2048, 4096, 10000}) {
    const std::string n = std::to_string(size);
    if (!write_pbm(bench::thick_shapes(size), dir + "/shapes_" + n + ".pbm") ||
        !write_pbm(bench::text_page(size), dir + "/text_" + n + ".pbm")) {
      std::fprintf(stderr, "dump_images: cannot write into %s\n", dir.c_str());
      return 1;
    }
  }
  return 0;
}
