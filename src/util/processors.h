// How many processors this process may really use, with an override for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace FilterSpace {

// The fewest of: the CPUs in this process's affinity mask, the CPUs its
// cgroup's CPU quota pays for (rounded up), and the thread count the
// environment asks for (THINNING_NUM_THREADS, else OMP_NUM_THREADS); at
// least 1. The test override, when set, answers instead; a processor_cap on
// the calling thread lowers either. Read on every call: affinity, quota and
// environment may all change while the process runs.
int32_t processor_count();
// Whether the environment asks for a thread count (THINNING_NUM_THREADS or
// OMP_NUM_THREADS): a count asked for is used as asked, without leaving
// processors to other work.
bool thread_count_asked();
// Makes processor_count() answer `n`; 0 restores the real count.
void set_processor_count_for_testing(int32_t n);
// Whether processor_count() answers a test's count.
bool processor_count_is_for_testing();

// While it lives, processor_count() on the thread that made it answers at
// most `n` (n < 1: no cap): a call that asked for at most n threads. Caps
// nest; the innermost counts.
class processor_cap {
 public:
  explicit processor_cap(int32_t n);
  ~processor_cap();
  processor_cap(const processor_cap&) = delete;
  processor_cap& operator=(const processor_cap&) = delete;

 private:
  int32_t previous_;
};

// The parts of processor_count(), pure so that tests can feed them any input.

// A thread count from an environment variable's value: a positive decimal
// integer, or a list of them separated by commas (OpenMP's form for nested
// levels), of which the first counts. Anything else, empty or null: none.
std::optional<int32_t> thread_count_from_environment(const char* value);

// The CPUs a cgroup v2 `cpu.max` ("QUOTA PERIOD", or "max PERIOD" for no
// limit) pays for: ceil(QUOTA / PERIOD), at least 1. None for "max" and for
// anything that does not parse.
std::optional<int32_t> cpus_from_cpu_max(std::string_view cpu_max);
// The same from cgroup v1's cpu.cfs_quota_us (-1: no limit) and cpu.cfs_period_us.
std::optional<int32_t> cpus_from_cfs(std::string_view quota_us, std::string_view period_us);

// Reads a whole file, or none where it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The tightest CPU quota on the way from this process's cgroup up to the
// root, the cgroup named in `proc_self_cgroup` (the text of
// /proc/self/cgroup) and its files read through `read` under the usual
// mount points (/sys/fs/cgroup for v2, .../unified beside v1, and v1's cpu
// controller). None where no quota limits it.
std::optional<int32_t> cgroup_cpu_limit(std::string_view proc_self_cgroup, const FileReader& read);

// What processor_count() makes of its sources.
int32_t usable_processors(int32_t affinity_cpus, std::optional<int32_t> cgroup_cpus,
                          const char* thinning_num_threads, const char* omp_num_threads);

}  // namespace FilterSpace
