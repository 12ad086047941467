#include "engine/kernels.h"

#include <array>
#include <atomic>

#include "engine/fast_kernel.h"
#include "engine/kernel.h"

namespace FilterSpace {

namespace {

std::atomic<uint64_t> call_counts[3];

bool always() { return true; }

bool reference_entry(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                     Semaphore* updater) {
  call_counts[0].fetch_add(1, std::memory_order_relaxed);
  return FilterCore(f, sx, sy, sw, sh, updater);
}

bool portable_entry(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                    Semaphore* updater) {
  call_counts[1].fetch_add(1, std::memory_order_relaxed);
  return fast::run_rows(f, sx, sy, sw, sh, updater, fast::kPortableRows);
}

bool avx2_entry(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                Semaphore* updater) {
  call_counts[2].fetch_add(1, std::memory_order_relaxed);
  return fast::run_rows(f, sx, sy, sw, sh, updater, fast::kAvx2Rows);
}

constexpr std::array<Kernel, 3> kernels{
    Kernel("reference", reference_entry, always, 0),
    Kernel("portable64", portable_entry, always, 1),
    Kernel("avx2", avx2_entry, fast::avx2_supported, 2),
};

const Kernel* best_supported() {
  static const Kernel* const best = [] {
    const Kernel* choice = &kernels[0];
    for (const Kernel& k : kernels)
      if (k.supported()) choice = &k;
    return choice;
  }();
  return best;
}

std::atomic<const Kernel*> forced{nullptr};

}  // namespace

uint64_t Kernel::calls() const { return call_counts[slot_].load(std::memory_order_relaxed); }

std::span<const Kernel> all_kernels() { return kernels; }

const Kernel& active_kernel() {
  const Kernel* k = forced.load(std::memory_order_acquire);
  return k != nullptr ? *k : *best_supported();
}

bool force_kernel(std::string_view name) {
  if (name.empty()) {
    forced.store(nullptr, std::memory_order_release);
    return true;
  }
  for (const Kernel& k : kernels) {
    if (name == k.name() && k.supported()) {
      forced.store(&k, std::memory_order_release);
      return true;
    }
  }
  return false;
}

}  // namespace FilterSpace
