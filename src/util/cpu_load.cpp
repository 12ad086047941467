#include "util/cpu_load.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

#include "util/processors.h"

namespace FilterSpace {

namespace {

// /proc/stat counts in ticks (10 ms on most systems), so a window of a few
// milliseconds says little about one CPU; tens of milliseconds over eight
// CPUs put the error well under one CPU. Samples are taken at most every
// few milliseconds, when asked: reading /proc/stat takes some 20 us.
constexpr double kSampleEvery = 0.005;
constexpr double kWindow = 0.040;
// A window much longer than meant says little about now (the newest
// sample before it may be from before other work started): until the
// samples span enough of one again, the tasks running now tell instead.
constexpr double kStale = 2 * kWindow;
constexpr size_t kMostSamples = 64;
constexpr int32_t kFromRunning = -1;

std::atomic<int32_t> injected{0};

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::optional<std::string> read_proc_stat() {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, size_t(got));
    // Only the cpu lines come first; the rest (interrupts) can be long.
    if (text.find("\nintr") != std::string::npos) break;
  }
  ::close(fd);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<int32_t> read_running_tasks() {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[256];
  const ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  return running_tasks(std::string_view(text, size_t(got)));
}

std::optional<cpu_sample> take_sample(std::vector<int>& mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  mask.clear();
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) mask.push_back(c);
  static const double ticks = [] {
    const long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? double(t) : 100.0;
  }();
  timespec own{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) return std::nullopt;
  const auto text = read_proc_stat();
  if (!text) return std::nullopt;
  const auto busy = busy_seconds(*text, mask, ticks);
  if (!busy) return std::nullopt;
  cpu_sample s;
  s.wall = steady_seconds();
  s.busy = *busy;
  s.own = double(own.tv_sec) + double(own.tv_nsec) * 1e-9;
  s.cpus = int32_t(mask.size());
  return s;
}

// The process-wide samples and the estimate they gave.
struct tracker {
  std::mutex lock;
  std::deque<cpu_sample> samples;  // oldest first, none older than kStale
  std::vector<int> mask;           // of the newest sample
  std::vector<int> scratch;
  std::atomic<double> next_at{0};
  std::atomic<int32_t> estimate{0};  // 0: none, kFromRunning: from others_now
  std::atomic<int32_t> others_now{0};  // tasks running, not this process's
  std::atomic<int32_t> cpus{0};  // of the newest sample

  // `own_running`: this process's threads other than the caller that run
  // now, which the machine's count of running tasks includes.
  void refresh(double now, int32_t own_running) {
    auto s = take_sample(scratch);
    if (!s) {
      estimate.store(0, std::memory_order_relaxed);
      next_at.store(now + kStale, std::memory_order_relaxed);
      return;
    }
    if (scratch != mask) {
      samples.clear();
      mask = scratch;
    }
    while (!samples.empty() && s->wall - samples.front().wall > kStale) samples.pop_front();
    if (samples.size() >= kMostSamples) samples.pop_front();
    // The oldest sample within the window, else the newest before it.
    const cpu_sample* from = nullptr;
    for (const cpu_sample& earlier : samples) {
      from = &earlier;
      if (s->wall - earlier.wall <= kWindow) break;
    }
    int32_t e = 0;
    const double span = from != nullptr ? s->wall - from->wall : 0;
    if (span >= kWindow / 2 && span <= kStale) {
      if (const auto load = others_load(*from, *s)) e = processors_left(s->cpus, *load);
    } else if (const auto running = read_running_tasks()) {
      others_now.store(*running - 1 - own_running, std::memory_order_relaxed);
      e = kFromRunning;
    }
    samples.push_back(*s);
    cpus.store(s->cpus, std::memory_order_relaxed);
    estimate.store(e, std::memory_order_relaxed);
    next_at.store(now + kSampleEvery, std::memory_order_relaxed);
  }
};

tracker& the_tracker() {
  static tracker t;
  return t;
}

}  // namespace

std::optional<double> others_load(const cpu_sample& earlier, const cpu_sample& later) {
  const double wall = later.wall - earlier.wall;
  if (!(wall > 0) || earlier.cpus != later.cpus) return std::nullopt;
  const double others = (later.busy - earlier.busy) - (later.own - earlier.own);
  return std::max(0.0, others / wall);
}

int32_t processors_left(int32_t cpus, double load) {
  if (!(load > 0)) return std::max(1, cpus);
  const double taken = std::min(std::round(load), double(cpus));
  return std::max(1, cpus - int32_t(taken));
}

std::optional<double> busy_seconds(std::string_view proc_stat, const std::vector<int>& cpus,
                                   double ticks_per_second) {
  if (cpus.empty() || !(ticks_per_second > 0)) return std::nullopt;
  std::vector<int> wanted(cpus);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  size_t found = 0;
  uint64_t ticks = 0;
  while (!proc_stat.empty()) {
    const size_t end = std::min(proc_stat.find('\n'), proc_stat.size());
    std::string_view line = proc_stat.substr(0, end);
    proc_stat.remove_prefix(std::min(end + 1, proc_stat.size()));
    if (line.size() < 4 || line.substr(0, 3) != "cpu") continue;
    const char* p = line.data() + 3;
    const char* const stop = line.data() + line.size();
    int cpu = 0;
    const auto [after, ec] = std::from_chars(p, stop, cpu);
    if (ec != std::errc{} || after == p) continue;  // the "cpu" total line
    if (!std::binary_search(wanted.begin(), wanted.end(), cpu)) continue;
    // user nice system idle iowait irq softirq steal (guest guest_nice)
    uint64_t field[8] = {};
    int fields = 0;
    p = after;
    while (fields < 8) {
      while (p < stop && *p == ' ') ++p;
      if (p == stop) break;
      const auto [next, e] = std::from_chars(p, stop, field[fields]);
      if (e != std::errc{} || (next < stop && *next != ' ')) return std::nullopt;
      p = next;
      ++fields;
    }
    if (fields < 4) return std::nullopt;
    ticks += field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
    ++found;
  }
  if (found != wanted.size()) return std::nullopt;
  return double(ticks) / ticks_per_second;
}

std::optional<int32_t> running_tasks(std::string_view loadavg) {
  // "0.52 0.58 0.59 3/456 12345"
  for (int field = 0; field < 3; ++field) {
    const size_t space = loadavg.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    loadavg.remove_prefix(space + 1);
  }
  int32_t running = 0;
  const auto [end, ec] = std::from_chars(loadavg.data(), loadavg.data() + loadavg.size(), running);
  if (ec != std::errc{} || end == loadavg.data() + loadavg.size() || *end != '/')
    return std::nullopt;
  return running;
}

std::optional<int32_t> processors_free_of_other_work(int32_t own_running) {
  if (const int32_t n = injected.load(std::memory_order_relaxed); n > 0) return n;
  if (processor_count_is_for_testing()) return std::nullopt;
  tracker& t = the_tracker();
  const double now = steady_seconds();
  if (now >= t.next_at.load(std::memory_order_relaxed)) {
    // One thread samples; the others go on with the estimate as it is.
    std::unique_lock<std::mutex> held(t.lock, std::try_to_lock);
    if (held.owns_lock() && now >= t.next_at.load(std::memory_order_relaxed))
      t.refresh(now, own_running);
  }
  int32_t e = t.estimate.load(std::memory_order_relaxed);
  if (e == kFromRunning)
    e = processors_left(t.cpus.load(std::memory_order_relaxed),
                        double(t.others_now.load(std::memory_order_relaxed)));
  if (e <= 0) return std::nullopt;
  return e;
}

void set_processors_free_for_testing(int32_t n) {
  injected.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

}  // namespace FilterSpace
