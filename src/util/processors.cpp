#include "util/processors.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <vector>

namespace FilterSpace {

namespace {

std::atomic<int32_t> override_count{0};
thread_local int32_t call_cap = 0;  // processor_cap's, on this thread

// The cgroup quota as last read (0: none) and when, in steady-clock
// nanoseconds. Reading it takes a handful of system calls (some 30 us in
// all on a sandboxed machine), a cost small runs called in quick succession
// would feel; a quota changes seldom, so a second-old reading is good enough.
std::atomic<int32_t> quota_read{0};
constexpr int64_t kQuotaFreshFor = 1'000'000'000;
std::atomic<int64_t> quota_read_at{-kQuotaFreshFor};  // the clock counts from boot: read at the first call

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// A whole decimal integer, nothing before or after it.
std::optional<int64_t> integer(std::string_view s) {
  s = trimmed(s);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int32_t> ceil_ratio(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const int64_t cpus = quota / period + (quota % period != 0);
  return int32_t(std::min<int64_t>(cpus, std::numeric_limits<int32_t>::max()));
}

// Plain system calls: these files are small, and a stream costs more than reading them.
std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(got));
  ::close(fd);
  if (got < 0) return std::nullopt;
  return text;
}

// The cgroup path of the line of /proc/self/cgroup whose controller list
// (the second field) satisfies `wanted`.
template <typename Wanted>
std::optional<std::string> cgroup_path(std::string_view text, Wanted wanted) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const auto c1 = line.find(':');
    const auto c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    if (wanted(line.substr(0, c1), line.substr(c1 + 1, c2 - c1 - 1)))
      return std::string(trimmed(line.substr(c2 + 1)));
  }
  return std::nullopt;
}

bool lists_cpu(std::string_view controllers) {
  while (!controllers.empty()) {
    const auto comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

// `path` and each of its ancestors up to "/", deepest first.
std::vector<std::string> up_to_root(std::string path) {
  std::vector<std::string> out;
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (;;) {
    out.push_back(path);
    if (path.empty()) break;
    path.resize(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  }
  return out;
}

void tighten(std::optional<int32_t>& limit, std::optional<int32_t> level) {
  if (level && (!limit || *level < *limit)) limit = level;
}

}  // namespace

std::optional<int32_t> thread_count_from_environment(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view s(value);
  s = s.substr(0, s.find(','));
  const auto n = integer(s);
  if (!n || *n <= 0) return std::nullopt;
  return int32_t(std::min<int64_t>(*n, std::numeric_limits<int32_t>::max()));
}

std::optional<int32_t> cpus_from_cpu_max(std::string_view cpu_max) {
  cpu_max = trimmed(cpu_max);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota = cpu_max.substr(0, space);
  if (quota == "max") return std::nullopt;
  const auto q = integer(quota), p = integer(cpu_max.substr(space + 1));
  if (!q || !p) return std::nullopt;
  return ceil_ratio(*q, *p);
}

std::optional<int32_t> cpus_from_cfs(std::string_view quota_us, std::string_view period_us) {
  const auto q = integer(quota_us), p = integer(period_us);
  if (!q || !p) return std::nullopt;
  return ceil_ratio(*q, *p);
}

std::optional<int32_t> cgroup_cpu_limit(std::string_view proc_self_cgroup, const FileReader& read) {
  std::optional<int32_t> limit;
  // A nested quota never lets a cgroup use more than its parents pay for, so
  // every level counts. In a container the path may be outside what is
  // mounted: the missing levels are skipped and the mount's root still read.
  if (const auto v2 = cgroup_path(proc_self_cgroup,
                                  [](std::string_view id, std::string_view) { return id == "0"; })) {
    for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
      for (const auto& dir : up_to_root(*v2))
        if (const auto text = read(mount + dir + "/cpu.max")) tighten(limit, cpus_from_cpu_max(*text));
  }
  if (const auto v1 = cgroup_path(proc_self_cgroup, [](std::string_view, std::string_view controllers) {
        return lists_cpu(controllers);
      })) {
    for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpuacct,cpu"})
      for (const auto& dir : up_to_root(*v1)) {
        const auto quota = read(mount + dir + "/cpu.cfs_quota_us");
        const auto period = quota ? read(mount + dir + "/cpu.cfs_period_us") : std::nullopt;
        if (quota && period) tighten(limit, cpus_from_cfs(*quota, *period));
      }
  }
  return limit;
}

int32_t usable_processors(int32_t affinity_cpus, std::optional<int32_t> cgroup_cpus,
                          const char* thinning_num_threads, const char* omp_num_threads) {
  int32_t n = std::max(1, affinity_cpus);
  if (cgroup_cpus) n = std::min(n, *cgroup_cpus);
  auto asked = thread_count_from_environment(thinning_num_threads);
  if (!asked) asked = thread_count_from_environment(omp_num_threads);
  if (asked) n = std::min(n, *asked);
  return std::max(1, n);
}

namespace {

int32_t uncapped_processor_count() {
  if (int32_t n = override_count.load(std::memory_order_relaxed); n > 0) return n;
  cpu_set_t set;
  CPU_ZERO(&set);
  const int affinity = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (now - quota_read_at.load(std::memory_order_acquire) >= kQuotaFreshFor) {
    const auto self = read_file("/proc/self/cgroup");
    const auto limit = self ? cgroup_cpu_limit(*self, read_file) : std::nullopt;
    quota_read.store(limit.value_or(0), std::memory_order_relaxed);
    quota_read_at.store(now, std::memory_order_release);
  }
  const int32_t q = quota_read.load(std::memory_order_relaxed);
  const auto quota = q > 0 ? std::optional<int32_t>(q) : std::nullopt;
  return usable_processors(affinity, quota, std::getenv("THINNING_NUM_THREADS"),
                           std::getenv("OMP_NUM_THREADS"));
}

}  // namespace

bool thread_count_asked() {
  return thread_count_from_environment(std::getenv("THINNING_NUM_THREADS")).has_value() ||
         thread_count_from_environment(std::getenv("OMP_NUM_THREADS")).has_value();
}

int32_t processor_count() {
  const int32_t n = uncapped_processor_count();
  return call_cap > 0 ? std::min(n, call_cap) : n;
}

processor_cap::processor_cap(int32_t n) : previous_(call_cap) { call_cap = std::max(0, n); }
processor_cap::~processor_cap() { call_cap = previous_; }

void set_processor_count_for_testing(int32_t n) {
  override_count.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

bool processor_count_is_for_testing() { return override_count.load(std::memory_order_relaxed) > 0; }

}  // namespace FilterSpace
