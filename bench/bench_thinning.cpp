// Thinning to convergence through ExecuteFilter, the way a host runs it
// (a marshalled tree with the image descriptors and the host cells), on
// thick shapes and on text pages of 2048, 4096 and 10000 pixels square, on
// one core and on all cores; and the same images through Leptonica's
// pixThinConnected, so the comparison travels with the project.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "bench_images.h"
#include "engine/kernels.h"
#include "engine/run_switches.h"
#include "plugin/image_filter.h"
#include "support/host_tree.h"
#include "util/processors.h"

namespace {

enum Kind { kShapes, kText, kBlob, kThin };

bench::Packed make(Kind kind, int32_t size) {
  switch (kind) {
    case kShapes: return bench::thick_shapes(size);
    case kText: return bench::text_page(size);
    case kBlob: return bench::thick_blob(size);
    case kThin: break;
  }
  return bench::already_thin(size);
}

const bench::Packed& image(Kind kind, int32_t size) {
  static std::map<std::pair<int, int32_t>, bench::Packed> cache;
  auto key = std::make_pair(static_cast<int>(kind), size);
  auto it = cache.find(key);
  if (it == cache.end())
    it = cache.emplace(key, make(kind, size)).first;
  return it->second;
}

// `cores`: 1, 2, 4, 8 or 0 (all the machine has).
void BM_Thin(benchmark::State& state, Kind kind, int32_t size, int32_t cores) {
  const bool all_cores = cores != 1;
  const bench::Packed& img = image(kind, size);
  std::vector<uint8_t> out;
  testsupport::host_cells cells;
  const FilterSpace::marshalled_ptr tree = bench::converging_call(img, out, cells, all_cores);
  // Eight at most as many as the machine has: more threads than cores
  // would measure the scheduler.
  FilterSpace::set_processor_count_for_testing(0);
  if (cores > 1) cores = std::min(cores, FilterSpace::processor_count());
  FilterSpace::set_processor_count_for_testing(cores);
  const int32_t used_cores = FilterSpace::processor_count();
  const FilterSpace::Kernel& kernel = FilterSpace::active_kernel();
  const uint64_t calls_before = kernel.calls();
  for (auto _ : state) {
    if (!FilterSpace::ImageFilter::ExecuteFilter(tree.get())) {
      state.SkipWithError("ExecuteFilter failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  FilterSpace::set_processor_count_for_testing(0);
  // Kernel calls per run: the sub-passes on one core, tasks times
  // sub-passes on several.
  state.counters["calls"] = static_cast<double>(kernel.calls() - calls_before) / state.iterations();
  state.counters["cores"] = used_cores;
}

void BM_Leptonica(benchmark::State& state, Kind kind, int32_t size) {
  Pix* pix = bench::to_pix(image(kind, size));
  for (auto _ : state) {
    Pix* thin = pixThinConnected(pix, L_THIN_FG, 8, 0);
    benchmark::DoNotOptimize(thin);
    pixDestroy(&thin);
  }
  pixDestroy(&pix);
}

void register_ours(Kind kind, const std::string& suffix, int32_t size) {
  const std::pair<int32_t, const char*> core_counts[] = {
      {1, "one_core"}, {8, "eight_cores"}, {0, "all_cores"}};
  for (auto [cores, cores_name] : core_counts)
    benchmark::RegisterBenchmark(("Thin/" + suffix + "/" + cores_name).c_str(), BM_Thin, kind,
                                 size, cores)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

const bool registered = [] {
  const std::pair<Kind, const char*> kinds[] = {{kShapes, "shapes"}, {kText, "text"}};
  for (auto [kind, kind_name] : kinds)
    for (int32_t size : {2048, 4096, 10000}) {
      const std::string suffix = std::string(kind_name) + "/" + std::to_string(size);
      register_ours(kind, suffix, size);
      // Once, whatever the repetitions asked for: a peer's run on the
      // largest images lasts minutes.
      benchmark::RegisterBenchmark(("Leptonica/" + suffix).c_str(), BM_Leptonica, kind, size)
          ->Repetitions(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  register_ours(kBlob, "blob/2048", 2048);
  // How the blob's speed-up grows with the threads: its sub-passes are
  // short, so what a round of the team costs shows first here.
  for (auto [cores, cores_name] : {std::pair{2, "two_cores"}, std::pair{4, "four_cores"}})
    benchmark::RegisterBenchmark((std::string("Thin/blob/2048/") + cores_name).c_str(), BM_Thin,
                                 kBlob, 2048, cores)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  register_ours(kThin, "thin/10000", 10000);
  return true;
}();

}  // namespace

// BENCH_ROUND_ITERATIONS: the iterations of a multi-core round, to compare
// the scheme's choices (0: a meeting of the team per sub-pass).
int main(int argc, char** argv) {
  if (const char* n = std::getenv("BENCH_ROUND_ITERATIONS"))
    FilterSpace::set_iterations_per_round(std::atoi(n));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
