// What any host must spend on one page, timed once in one process as a
// one-shot host would: Leptonica reading the PNG, the thinning call alone
// (ExecuteFilter, in place, to convergence), Leptonica encoding the result
// as PNG and writing it. The conversions between Leptonica's words and the
// plug-in's rows are done but not timed. Run `thin` on the same file in
// turn with this (same cores, same load) and take the ratio of thin's whole
// process to the total printed here: it is what thin adds.
//   thin_budget IN.png OUT.png        (all cores; THINNING_NUM_THREADS=1 for one)
#include <leptonica/allheaders.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "plugin/image_filter.h"
#include "support/host_tree.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Leptonica's words as the plug-in's rows (black is the object, 0) and back,
// in place; each row is a whole number of words.
void flip_words(Pix* pix) {
  auto* bytes = reinterpret_cast<uint8_t*>(pixGetData(pix));
  const size_t words = size_t(pixGetWpl(pix)) * size_t(pixGetHeight(pix));
  for (size_t i = 0; i < words; ++i) {
    uint32_t v;
    std::memcpy(&v, bytes + 4 * i, 4);
    v = ~__builtin_bswap32(v);
    std::memcpy(bytes + 4 * i, &v, 4);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: thin_budget IN.png OUT.png\n");
    return 2;
  }
  const auto t0 = clock_type::now();
  Pix* pix = pixRead(argv[1]);
  const auto t1 = clock_type::now();
  if (pix == nullptr || pixGetDepth(pix) != 1) {
    std::fprintf(stderr, "thin_budget: %s: not a 1-bit image\n", argv[1]);
    return 1;
  }
  flip_words(pix);
  testsupport::host_cells cells;
  testsupport::host_run run;
  run.input = {pixGetWidth(pix), pixGetHeight(pix), 4 * pixGetWpl(pix),
               reinterpret_cast<uint8_t*>(pixGetData(pix))};
  run.output = run.input;  // in place, as thin runs
  run.processed = &cells.processed;
  run.total = &cells.total;
  run.abort = &cells.abort;
  run.ncore_enabled = 1;
  run.iterations_limit = 2147483647;  // to convergence
  const FilterSpace::marshalled_ptr tree = testsupport::marshal(run);
  const auto t2 = clock_type::now();
  const bool ok = FilterSpace::ImageFilter::ExecuteFilter(tree.get());
  const auto t3 = clock_type::now();
  if (!ok) {
    std::fprintf(stderr, "thin_budget: ExecuteFilter failed\n");
    return 1;
  }
  flip_words(pix);
  pixSetPadBits(pix, 0);
  const auto t4 = clock_type::now();
  l_uint8* png = nullptr;
  size_t size = 0;
  bool written = pixWriteMem(&png, &size, pix, IFF_PNG) == 0;
  if (std::FILE* f = written ? std::fopen(argv[2], "wb") : nullptr) {
    written = std::fwrite(png, 1, size, f) == size;
    written = std::fclose(f) == 0 && written;
  } else {
    written = false;
  }
  const auto t5 = clock_type::now();
  lept_free(png);
  pixDestroy(&pix);
  if (!written) {
    std::fprintf(stderr, "thin_budget: cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("read %.1f ms, call %.1f ms, write %.1f ms, total %.1f ms\n", ms(t0, t1),
              ms(t2, t3), ms(t4, t5), ms(t0, t1) + ms(t2, t3) + ms(t4, t5));
  return 0;
}
