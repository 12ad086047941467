// A full skeleton run (ExecuteFilter, iteration limit 0) on large images of
// thick shapes, once on the calling thread and once divided over every
// processor this process may use. Each iteration runs both on the same
// image; the reported time is the multi-core run's, and the counters give
// both times, the speed-up and the processor count. Beside it, the cost of
// one empty sub-pass on the team of threads that multi-core runs use, the
// whole life of a team, and the machine's own ceiling for several cores.
//
//   <build dir>/bin/bench_multicore --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "engine/filtersettings.h"
#include "engine/kernels.h"
#include "ncore/strip_team.h"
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

// What a multi-core run pays once: making the team (its workers come from
// the pool), one empty sub-pass, and ending it.
void BM_TeamLifetime(benchmark::State& state) {
  std::vector<uint8_t> in(size_t(2048) * 8), out(in.size());
  std::vector<int32_t> counters(size_t(FilterSpace::processor_count()), 0);
  FilterSpace::filtersettings f;
  f.Width = 64;
  f.Height = 2048;
  f.InStride = f.OutStride = 8;
  f.InData = in.data();
  f.OutData = out.data();
  f.ChangeCounters = counters.data();
  for (auto _ : state) {
    FilterSpace::strip_team team(FilterSpace::processor_count());
    team.run(&f, &no_work, 16);
  }
}

BENCHMARK(BM_TeamLifetime)->Unit(benchmark::kMicrosecond);

// The most several cores can give on this machine to work that stays in
// each core's cache: every thread thins an image of its own (64 KiB a
// buffer), with nothing shared and no hand-off, one thread alone and then
// one per processor at once. `ceiling` is how many times one thread's work
// all of them do in the same time. On a machine whose processors share
// execution units or a power budget it stays well below the processor
// count. (A large image, which on one core waits on memory, can do better.)
double independent_seconds(int32_t threads, int32_t sub_passes) {
  const FilterSpace::KernelFunction kernel = FilterSpace::active_kernel().function();
  struct alignas(64) own {
    testsupport::bitimage a, b;
    int32_t counter = 0;
  };
  std::vector<own> images;
  for (int32_t t = 0; t < threads; ++t)
    images.push_back({testsupport::random_image(2048, 256, uint32_t(t + 1)),
                      testsupport::bitimage(2048, 256), 0});
  // Timed from the moment the last thread is ready to the last one's end.
  std::atomic<int32_t> ready{0};
  std::chrono::steady_clock::time_point start;
  std::vector<std::thread> pool;
  const auto body = [&](own& im) {
    if (ready.fetch_add(1) + 1 == threads) {
      start = std::chrono::steady_clock::now();
      ready.store(threads + 1);
    }
    while (ready.load() <= threads) {
    }
    FilterSpace::filtersettings f;
    f.Width = im.a.width;
    f.Height = im.a.height;
    f.InStride = f.OutStride = im.a.stride;
    f.InData = im.a.bytes.data();
    f.OutData = im.b.bytes.data();
    f.ChangeCounters = &im.counter;
    for (int32_t i = 0; i < sub_passes; ++i) {
      f.SubPass = i % 8;
      kernel(&f, 0, 0, 0, 0, nullptr);
      std::swap(f.InData, f.OutData);
    }
  };
  for (int32_t t = 1; t < threads; ++t) pool.emplace_back(body, std::ref(images[size_t(t)]));
  body(images[0]);
  for (std::thread& t : pool) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// state.range(0): threads, 0 for all the machine has.
void BM_IndependentImagesCeiling(benchmark::State& state) {
  const int32_t all = FilterSpace::processor_count();
  const int32_t threads = state.range(0) > 0 ? std::min<int32_t>(all, int32_t(state.range(0))) : all;
  constexpr int32_t kSubPasses = 8000;
  double one = 0, every = 0;
  for (auto _ : state) {
    one += independent_seconds(1, kSubPasses);
    const double e = independent_seconds(threads, kSubPasses);
    every += e;
    state.SetIterationTime(e);
  }
  state.counters["threads"] = threads;
  state.counters["ceiling"] = every > 0 ? threads * one / every : 0;
}

BENCHMARK(BM_IndependentImagesCeiling)->Arg(8)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
