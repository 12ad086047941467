// A full skeleton run (ExecuteFilter, iteration limit 0) on large images of
// thick shapes, once on the calling thread and once divided over every
// processor this process may use. Each iteration runs both on the same
// image; the reported time is the multi-core run's, and the counters give
// both times, the speed-up and the processor count. Beside it, the cost of
// one empty sub-pass on the team of threads that multi-core runs use.
//
//   <build dir>/bin/bench_multicore --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <vector>

#include "engine/filtersettings.h"
#include "ncore/strips.h"
#include "support/host_tree.h"
#include "support/images.h"
#include "util/processors.h"

namespace {

const testsupport::bitimage& shapes(int32_t size) {
  static std::map<int32_t, testsupport::bitimage> cache;
  auto it = cache.find(size);
  if (it == cache.end()) it = cache.emplace(size, testsupport::thick_shapes(size, size, 2024, 16)).first;
  return it->second;
}

double skeleton_seconds(const testsupport::bitimage& image, bool multi_core) {
  testsupport::bitimage out(image.width, image.height, image.stride);
  testsupport::host_cells cells;
  testsupport::host_run run = testsupport::run_into(image, out, cells, 0);
  run.ncore_enabled = multi_core ? 1 : 0;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = testsupport::execute(run, testsupport::boundary::cpp);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  benchmark::DoNotOptimize(ok);
  benchmark::DoNotOptimize(out.bytes.data());
  return took.count();
}

void BM_SkeletonSingleVsMultiCore(benchmark::State& state) {
  const testsupport::bitimage& image = shapes(int32_t(state.range(0)));
  double single = 0, multi = 0;
  for (auto _ : state) {
    const double s = skeleton_seconds(image, false);
    const double m = skeleton_seconds(image, true);
    single += s;
    multi += m;
    state.SetIterationTime(m);
  }
  const double n = double(state.iterations());
  state.counters["single_s"] = single / n;
  state.counters["multi_s"] = multi / n;
  state.counters["speedup"] = multi > 0 ? single / multi : 0;
  state.counters["processors"] = FilterSpace::processor_count();
  state.counters["Mpixels"] = double(image.width) * image.height / 1e6;
}

BENCHMARK(BM_SkeletonSingleVsMultiCore)
    ->Arg(4096)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// What one sub-pass costs the team of threads when there is nothing to do
// in it: waking the threads, handing out the bands of 16 rows and closing
// the sub-pass. A thinning run pays it for each of its sub-passes.
bool no_work(FilterSpace::filtersettings*, int32_t, int32_t, int32_t, int32_t,
             FilterSpace::Semaphore*) {
  return true;
}

void BM_TeamEmptySubPass(benchmark::State& state) {
  const auto height = int32_t(state.range(0));
  std::vector<uint8_t> in(size_t(height) * 8), out(in.size());
  std::vector<int32_t> counters(size_t(FilterSpace::processor_count()), 0);
  FilterSpace::filtersettings f;
  f.Width = 64;
  f.Height = height;
  f.InStride = f.OutStride = 8;
  f.InData = in.data();
  f.OutData = out.data();
  f.ChangeCounters = counters.data();
  FilterSpace::strip_team team(FilterSpace::processor_count());
  for (auto _ : state) team.run(&f, &no_work, 16);
  state.counters["threads"] = team.size();
}

BENCHMARK(BM_TeamEmptySubPass)->Arg(2048)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
