// How much of the processors this process may use other work is taking,
// estimated from what the kernel counts: the busy time of the CPUs in the
// affinity mask, less this process's own CPU time, over a recent window.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace FilterSpace {

// One look at the CPUs: when (seconds on a steady clock), how long the
// mask's CPUs have been busy in all (seconds), how long this process has
// run on any CPU (seconds), and how many CPUs the mask held.
struct cpu_sample {
  double wall = 0;
  double busy = 0;
  double own = 0;
  int32_t cpus = 0;
};

// The CPUs' worth of work other than this process's between two samples:
// (busy - own) / wall time, never below 0. None when the window is empty or
// the mask changed in between.
std::optional<double> others_load(const cpu_sample& earlier, const cpu_sample& later);

// What other work leaves of `cpus`: cpus - round(load), at least 1.
int32_t processors_left(int32_t cpus, double load);

// The busy seconds of `cpus` (numbers, as in the "cpuN" lines) in the text
// of /proc/stat, whose counts are in `ticks_per_second`: user, nice, system,
// irq, softirq and steal (the guest times are in user and nice already;
// idle and iowait are not busy). None when a CPU's line is missing or does
// not parse.
std::optional<double> busy_seconds(std::string_view proc_stat, const std::vector<int>& cpus,
                                   double ticks_per_second);

// The tasks running or ready to run on the machine now: the number before
// the '/' in the fourth field of /proc/loadavg's text. None when it does
// not parse.
std::optional<int32_t> running_tasks(std::string_view loadavg);

// The processors other work leaves this process of its affinity mask, as
// estimated over the last few tens of milliseconds; sampled again when the
// last sample is more than a few milliseconds old, so that it is cheap to
// ask often. Until the samples span enough of a window (a run that starts
// after a pause), from the tasks running on the machine now instead, less
// the caller and the `own_running` other threads of this process that run
// at the time of the sample.
// None where the kernel's counts cannot be read, and while
// processor_count() answers a test's count (a test's team sizes must not
// depend on the machine's load).
std::optional<int32_t> processors_free_of_other_work(int32_t own_running = 0);
// Makes processors_free_of_other_work() answer `n`; 0 restores the estimate.
void set_processors_free_for_testing(int32_t n);

}  // namespace FilterSpace
