/*
 * Checks how the number of usable processors is worked out, from single strings up to the live
 * process. The first tests feed text to the parsers for environment values and CPU quotas, then a
 * map of fake files to the cgroup lookup, then ready-made inputs to the rule that combines them.
 * After that, processor_count() itself runs in forked children against the real affinity mask and
 * environment. The last two tests fix the count through a process-wide override, which each sets
 * back to 0 at its end so that it doesn't hide the real sources from later callers.
 */
#include "util/processors.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace {

using FilterSpace::cgroup_cpu_limit;
using FilterSpace::cpus_from_cfs;
using FilterSpace::cpus_from_cpu_max;
using FilterSpace::thread_count_from_environment;
using FilterSpace::usable_processors;

constexpr std::optional<int32_t> none = std::nullopt;

// The first entry of a comma-separated list decides and must be a positive whole number: "3,2,1"
// gives 3, while ",4" gives nothing instead of moving on to the 4. Surrounding white space is
// accepted, trailing letters are not. A number too large for int32_t is clamped to 2147483647, not
// rejected.
TEST(ProcessorsTest, EnvironmentValues) {
  const struct {
    const char* value;
    std::optional<int32_t> count;
  } cases[] = {
      {nullptr, none}, {"", none},       {"4", 4},     {" 4\n", 4},    {"4,2", 4},  {"3,2,1", 3},
      {"0", none},     {"-2", none},     {"4x", none}, {"four", none}, {",4", none}, {"1.5", none},
      {"1", 1},        {"99999999999", 2147483647},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thread_count_from_environment(c.value), c.count) << (c.value ? c.value : "(unset)");
}

// The text is a quota and a period, and their quotient is rounded up: 150000 / 100000 = 1.5 gives
// 2, and 1 / 100000 still gives 1. "max", a missing period, or a zero or negative number means no
// limit is known, which differs from a limit of 0.
TEST(ProcessorsTest, CpuMaxContents) {
  const struct {
    const char* text;
    std::optional<int32_t> cpus;
  } cases[] = {
      {"max 100000\n", none},      {"200000 100000\n", 2}, {"150000 100000\n", 2}, {"50000 100000\n", 1},
      {"100000 100000", 1},        {"1 100000\n", 1},      {"800000 100000\n", 8}, {"", none},
      {"garbage\n", none},         {"100000\n", none},     {"0 100000\n", none},   {"100000 0\n", none},
      {"-1 100000\n", none},       {"12x 100000\n", none},
  };
  for (const auto& c : cases) EXPECT_EQ(cpus_from_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
}

// Here quota and period come from separate files, and -1 stands for unlimited. 250000 / 100000 =
// 2.5 gives 3; a zero period gives no limit.
TEST(ProcessorsTest, CfsQuotaAndPeriod) {
  EXPECT_EQ(cpus_from_cfs("-1\n", "100000\n"), none);
  EXPECT_EQ(cpus_from_cfs("250000\n", "100000\n"), 3);
  EXPECT_EQ(cpus_from_cfs("100000\n", "100000\n"), 1);
  EXPECT_EQ(cpus_from_cfs("x\n", "100000\n"), none);
  EXPECT_EQ(cpus_from_cfs("100000\n", "0\n"), none);
}

// A cgroup file system held in a map: path -> contents.
FilterSpace::FileReader files(std::map<std::string, std::string> m) {
  // The closure owns the map, so the reader stays valid after the caller's argument is gone. A
  // path not in the map reads as a file that can't be opened.
  return [m = std::move(m)](const std::string& path) -> std::optional<std::string> {
    const auto it = m.find(path);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// A limit on any ancestor binds too, so the lookup has to visit the levels above the process's own
// group. In the "tightest" row the levels allow 6, 2 and 4 CPUs; the smallest sits in the middle,
// so stopping at the first or keeping the last would fail.
TEST(ProcessorsTest, CgroupHierarchies) {
  const std::string v2 = "0::/a/b\n";
  // The cpu controller shares its line with cpuacct, so the list must be split at commas. The row
  // with cpuacct alone checks that a name merely starting with "cpu" doesn't match.
  const std::string hybrid = "4:memory:/m\n1:cpu,cpuacct:/c/d\n0::/a/b\n";
  const struct {
    const char* what;
    std::string self;
    std::map<std::string, std::string> fs;
    std::optional<int32_t> cpus;
  } cases[] = {
      {"no files", v2, {}, none},
      {"own cgroup", v2, {{"/sys/fs/cgroup/a/b/cpu.max", "300000 100000\n"}}, 3},
      {"own unlimited, parent limits",
       v2,
       {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
       2},
      {"tightest level wins",
       v2,
       {{"/sys/fs/cgroup/a/b/cpu.max", "600000 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "200000 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "400000 100000\n"}},
       2},
      {"path outside the mount (container): its root",
       "0::/../outside\n",
       {{"/sys/fs/cgroup/cpu.max", "150000 100000\n"}},
       2},
      {"root cgroup", "0::/\n", {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 1},
      {"hybrid: v2 beside v1", hybrid, {{"/sys/fs/cgroup/unified/a/cpu.max", "500000 100000\n"}}, 5},
      {"v1 cpu controller",
       hybrid,
       {{"/sys/fs/cgroup/cpu,cpuacct/c/d/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/c/d/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 unlimited",
       hybrid,
       {{"/sys/fs/cgroup/cpu/c/d/cpu.cfs_quota_us", "-1\n"}, {"/sys/fs/cgroup/cpu/c/d/cpu.cfs_period_us", "100000\n"}},
       none},
      {"v1 controller list without cpu", "2:cpuacct:/c\n",
       {{"/sys/fs/cgroup/cpu/c/cpu.cfs_quota_us", "100000\n"}, {"/sys/fs/cgroup/cpu/c/cpu.cfs_period_us", "100000\n"}},
       none},
      {"unreadable /proc/self/cgroup text", "nonsense", {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}}, none},
  };
  for (const auto& c : cases) EXPECT_EQ(cgroup_cpu_limit(c.self, files(c.fs)), c.cpus) << c.what;
}

// The result is the smallest of affinity, quota and the chosen variable, but at least 1: 8 CPUs,
// quota 2 and a variable of 4 give 2.
TEST(ProcessorsTest, SourcesCombine) {
  const struct {
    int32_t affinity;
    std::optional<int32_t> quota;
    const char* thinning;
    const char* omp;
    int32_t expected;
  } cases[] = {
      {8, none, nullptr, nullptr, 8},  // affinity alone
      {8, 3, nullptr, nullptr, 3},     // quota below affinity
      {2, 6, nullptr, nullptr, 2},     // affinity below quota
      {8, none, nullptr, "4", 4},      // OpenMP's variable
      {8, none, "2", "4", 2},          // our own wins over OpenMP's...
      {8, none, "6", "4", 6},          // ...in either direction
      {8, none, "bad", "4", 4},        // a bad value of ours is ignored
      {8, none, "16", nullptr, 8},     // the environment caps, never raises
      {8, 2, "4", nullptr, 2},         // nor raises over a quota
      {0, none, nullptr, nullptr, 1},  // at least one
  };
  for (const auto& c : cases)
    EXPECT_EQ(usable_processors(c.affinity, c.quota, c.thinning, c.omp), c.expected)
        << c.affinity << " cpus, quota " << c.quota.value_or(-1) << ", THINNING_NUM_THREADS "
        << (c.thinning ? c.thinning : "(unset)") << ", OMP_NUM_THREADS " << (c.omp ? c.omp : "(unset)");
}

// The real sources, in a child process so that its affinity and environment
// leave this one's alone: one CPU by affinity, then a count asked for.
TEST(ProcessorsTest, RealAffinityAndEnvironment) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  // CPU 0 may lie outside the inherited mask, so the child is pinned to a CPU known to be allowed.
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;

  const auto in_child = [&](auto body) {
    const pid_t pid = fork();
    // _exit keeps the child from returning into the test runner or flushing output buffers copied
    // from the parent.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal yields -1, which can't pass for the 0 of success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // Each child answers 0 where processor_count() said what it should.
  EXPECT_EQ(in_child([&] {
              unsetenv("THINNING_NUM_THREADS");
              unsetenv("OMP_NUM_THREADS");
              cpu_set_t one;
              CPU_ZERO(&one);
              CPU_SET(first, &one);
              // 2 tells a failed setup from a wrong count, which answers 1.
              if (sched_setaffinity(0, sizeof one, &one) != 0) return 2;
              return FilterSpace::processor_count() == 1 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(in_child([&] {
              unsetenv("THINNING_NUM_THREADS");
              unsetenv("OMP_NUM_THREADS");
              // Taken before any variable is set, since the machine may offer a single CPU; the
              // expected value is then min(1, 2) = 1. The later calls must see each setenv, so a
              // count cached here would fail.
              const int32_t all = FilterSpace::processor_count();
              setenv("OMP_NUM_THREADS", "2,1", 1);
              if (FilterSpace::processor_count() != std::min(all, 2)) return 1;
              setenv("THINNING_NUM_THREADS", "1", 1);
              if (FilterSpace::processor_count() != 1) return 1;
              setenv("THINNING_NUM_THREADS", "zero", 1);  // ignored: OpenMP's counts again
              return FilterSpace::processor_count() == std::min(all, 2) ? 0 : 1;
            }),
            0);
}

// A call's cap holds on its own thread only, nests, and ends with its scope.
TEST(ProcessorsTest, CapsHoldOnTheirThreadWhileTheyLive) {
  FilterSpace::set_processor_count_for_testing(8);
  {
    const FilterSpace::processor_cap outer(3);
    EXPECT_EQ(FilterSpace::processor_count(), 3);
    int32_t elsewhere = 0;
    std::thread([&] { elsewhere = FilterSpace::processor_count(); }).join();
    EXPECT_EQ(elsewhere, 8);
    {
      const FilterSpace::processor_cap inner(20);  // above the count: no effect
      // The innermost cap alone applies: min(8, 20) = 8, although the outer cap of 3 is still
      // alive.
      EXPECT_EQ(FilterSpace::processor_count(), 8);
    }
    {
      // A cap of 0 means no cap, and it too suspends the outer one. The variable hides the file's
      // empty optional of the same name.
      const FilterSpace::processor_cap none(0);
      EXPECT_EQ(FilterSpace::processor_count(), 8);
    }
    // Ending an inner scope must bring back the outer cap, not clear it.
    EXPECT_EQ(FilterSpace::processor_count(), 3);
  }
  EXPECT_EQ(FilterSpace::processor_count(), 8);
  FilterSpace::set_processor_count_for_testing(0);
}

TEST(ProcessorsTest, OverrideForTestsWins) {
  FilterSpace::set_processor_count_for_testing(37);
  EXPECT_EQ(FilterSpace::processor_count(), 37);
  FilterSpace::set_processor_count_for_testing(0);
  EXPECT_GE(FilterSpace::processor_count(), 1);
}

}  // namespace
