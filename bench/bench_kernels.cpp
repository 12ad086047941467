// One sub-pass of each kernel over a 10000 x 10000 random image, against a
// memcpy of the packed image: the bandwidth bound a sub-pass cannot beat.
// The sub-pass cycles through all eight elements, so the time is their mean.
// Beside them each kernel's check whether an iteration changes anything, on
// an already-thin 10000 x 10000 image: nothing matches there, so the check
// reads the whole image, as it does instead of a run's confirming
// iteration of eight sub-passes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_images.h"
#include "engine/kernels.h"

namespace {

constexpr int32_t kSize = 10000;

const bench::Packed& image() {
  static const bench::Packed img = bench::random_image(kSize);
  return img;
}

void BM_Memcpy(benchmark::State& state) {
  const bench::Packed& img = image();
  std::vector<uint8_t> out(img.bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), img.bytes.data(), img.bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.bytes.size()));
}
BENCHMARK(BM_Memcpy)->Name("SubPass/memcpy")->Unit(benchmark::kMillisecond);

void BM_SubPass(benchmark::State& state, const FilterSpace::Kernel* kernel) {
  if (!kernel->supported()) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  const bench::Packed& img = image();
  std::vector<uint8_t> in = img.bytes, out(img.bytes.size());
  int32_t counters[1] = {0};
  FilterSpace::filtersettings f;
  f.Width = f.Height = kSize;
  f.InStride = f.OutStride = img.stride;
  f.InData = in.data();
  f.OutData = out.data();
  f.ChangeCounters = counters;
  int32_t pass = 0;
  for (auto _ : state) {
    f.SubPass = pass++ % 8;
    kernel->function()(&f, 0, 0, 0, 0, nullptr);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.bytes.size()));
}

void BM_ChangeCheck(benchmark::State& state, const FilterSpace::Kernel* kernel) {
  if (!kernel->supported()) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  static const bench::Packed thin = bench::already_thin(kSize);
  FilterSpace::filtersettings f;
  f.Width = f.Height = kSize;
  f.InStride = thin.stride;
  f.InData = const_cast<uint8_t*>(thin.bytes.data());
  bool changes = false;
  for (auto _ : state) {
    changes = kernel->changes()(&f, 0, kSize);
    benchmark::DoNotOptimize(changes);
  }
  if (changes) state.SkipWithError("the already-thin image would change");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * thin.bytes.size()));
}

const bool registered = [] {
  for (const FilterSpace::Kernel& k : FilterSpace::all_kernels())
    benchmark::RegisterBenchmark((std::string("SubPass/") + k.name()).c_str(), BM_SubPass, &k)
        ->Unit(benchmark::kMillisecond);
  for (const FilterSpace::Kernel& k : FilterSpace::all_kernels())
    benchmark::RegisterBenchmark((std::string("ChangeCheck/") + k.name()).c_str(),
                                 BM_ChangeCheck, &k)
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
