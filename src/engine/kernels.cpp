#include "engine/kernels.h"

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "engine/change_check.h"
#include "engine/fast_kernel.h"
#include "engine/kernel.h"

namespace FilterSpace {

namespace {

bool always() { return true; }

// The registry: one row per kernel, the reference first, then from slowest
// to fastest. A new kernel is its file and one row here; its entry point,
// its call counter and the tests' kernel lists all follow from the row.
struct kernel_row {
  const char* name;
  KernelFunction function;
  ChangeCheck changes;
  bool (*supported)();
};
constexpr kernel_row rows[] = {
    {"reference", FilterCore, reference_changes, always},
    {"portable64", fast::portable64_kernel, fast::portable64_changes, always},
    {"avx2", fast::avx2_kernel, fast::avx2_changes, fast::avx2_supported},
    {"avx512", fast::avx512_kernel, fast::avx512_changes, fast::avx512_supported},
};
constexpr size_t kKernels = std::size(rows);

// Calls counted per shard of threads: the team calls a kernel for every
// band of every sub-pass, and one shared counter would have all threads
// queue on its cache line.
constexpr unsigned kShards = 64;
struct alignas(64) call_shard {
  std::atomic<uint64_t> count[kKernels];
};
call_shard call_shards[kShards];

// The shard from the thread's id rather than from a thread_local: a
// library with thread-local storage that a host unloads leaves the
// threads' records of it behind. The count is a load and a store, not a
// locked add: two threads sharing a shard may lose a call between them,
// which leaves a count that started from zero above zero, all the counts
// are for.
void count_call(size_t slot) {
  const uint64_t id = std::hash<std::thread::id>{}(std::this_thread::get_id());
  const size_t shard = static_cast<size_t>((id * 0x9E3779B97F4A7C15ULL) >> 58) % kShards;
  std::atomic<uint64_t>& count = call_shards[shard].count[slot];
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Row I's entry point: counts the call, then runs the kernel.
template <size_t I>
bool counted_entry(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                   Semaphore* updater) {
  count_call(I);
  return rows[I].function(f, sx, sy, sw, sh, updater);
}

template <size_t... I>
constexpr std::array<Kernel, kKernels> make_kernels(std::index_sequence<I...>) {
  return {Kernel(rows[I].name, counted_entry<I>, rows[I].changes, rows[I].supported,
                 static_cast<int32_t>(I))...};
}
constexpr std::array<Kernel, kKernels> kernels = make_kernels(std::make_index_sequence<kKernels>{});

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

uint64_t Kernel::calls() const {
  uint64_t n = 0;
  for (const call_shard& s : call_shards) n += s.count[slot_].load(std::memory_order_relaxed);
  return n;
}

std::span<const Kernel> all_kernels() { return kernels; }

const Kernel* find_kernel(std::string_view name) {
  for (const Kernel& k : kernels)
    if (name == k.name()) return &k;
  return nullptr;
}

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

bool check_and_copy(ChangeCheck check, const filtersettings* f, int32_t y, int32_t rows,
                    uint8_t* copy_to) {
  try {
    if (check(f, y, rows)) return true;
  } catch (...) {
    return true;
  }
  if (copy_to != nullptr) {
    const size_t row_bytes = (static_cast<size_t>(f->Width) + 7) / 8;
    for (int32_t r = y; r < y + rows; ++r)
      std::memcpy(copy_to + static_cast<ptrdiff_t>(r) * f->OutStride,
                  f->InData + static_cast<ptrdiff_t>(r) * f->InStride, row_bytes);
  }
  return false;
}

}  // namespace FilterSpace
