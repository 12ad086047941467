#include "util/cpu_load.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/processors.h"

namespace {

using FilterSpace::busy_seconds;
using FilterSpace::cpu_sample;
using FilterSpace::others_load;
using FilterSpace::processors_left;

// Two samples 0.1 s apart on 8 CPUs, and what they say of other work.
TEST(CpuLoadTest, OthersLoadBetweenTwoSamples) {
  const struct {
    const char* what;
    double busy, own;  // seconds between the two samples
    double load;
    int32_t left;
  } cases[] = {
      {"idle", 0.0, 0.0, 0.0, 8},
      {"only this process, on every CPU", 0.8, 0.8, 0.0, 8},
      {"this process on 2, others on 6", 0.8, 0.2, 6.0, 2},
      {"others on 6, this process on 8 of them, halved where shared", 0.8, 0.5, 3.0, 5},
      {"others on everything", 0.8, 0.0, 8.0, 1},
      {"rounded to the nearest CPU", 0.8, 0.635, 1.65, 6},
      {"rounded down", 0.8, 0.66, 1.4, 7},
      // Our threads on CPUs outside the mask, or tick counts behind: not below 0.
      {"more of our time than the CPUs were busy", 0.3, 0.5, 0.0, 8},
  };
  for (const auto& c : cases) {
    const cpu_sample a{10.0, 100.0, 3.0, 8};
    const cpu_sample b{10.1, 100.0 + c.busy, 3.0 + c.own, 8};
    const auto load = others_load(a, b);
    ASSERT_TRUE(load.has_value()) << c.what;
    EXPECT_NEAR(*load, c.load, 1e-9) << c.what;
    EXPECT_EQ(processors_left(8, *load), c.left) << c.what;
  }
}

TEST(CpuLoadTest, NoLoadFromAnEmptyWindowOrAChangedMask) {
  const cpu_sample a{10.0, 100.0, 3.0, 8};
  EXPECT_EQ(others_load(a, a), std::nullopt);
  EXPECT_EQ(others_load(a, cpu_sample{9.9, 100.5, 3.0, 8}), std::nullopt);
  EXPECT_EQ(others_load(a, cpu_sample{10.1, 100.5, 3.0, 4}), std::nullopt);
}

TEST(CpuLoadTest, ProcessorsLeftNeverBelowOne) {
  EXPECT_EQ(processors_left(8, 20.0), 1);
  EXPECT_EQ(processors_left(1, 0.9), 1);
  EXPECT_EQ(processors_left(4, 0.49), 4);
  EXPECT_EQ(processors_left(4, -1.0), 4);
  EXPECT_EQ(processors_left(0, 0.0), 1);
}

// The head of a /proc/stat: the total, then one line per CPU.
const std::string kStat =
    "cpu  1000 20 300 9000 40 5 6 7 100 0\n"
    "cpu0 100 10 30 900 4 1 2 3 50 0\n"
    "cpu1 200 0 40 800 30 0 1 0 0 0\n"
    "cpu2 300 10 50 700 2 2 2 2 50 0\n"
    "cpu10 1 2 3 4 5 6 7 8 9 10\n"
    "intr 123456 0 1 2 3\n"
    "ctxt 99\n";

TEST(CpuLoadTest, BusyTimeOfTheMasksCpus) {
  const struct {
    std::vector<int> cpus;
    std::optional<double> seconds;  // at 100 ticks a second
  } cases[] = {
      // user + nice + system + irq + softirq + steal
      {{0}, 1.46},
      {{1}, 2.41},
      {{0, 2}, 1.46 + 3.66},
      {{2, 0, 2}, 1.46 + 3.66},  // each CPU once
      {{10}, 0.27},              // not taken for cpu1's line
      {{3}, std::nullopt},       // not in the file
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = busy_seconds(kStat, c.cpus, 100.0);
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << testing::PrintToString(c.cpus);
    if (got) {
      EXPECT_NEAR(*got, *c.seconds, 1e-9) << testing::PrintToString(c.cpus);
    }
  }
  EXPECT_NEAR(*busy_seconds(kStat, {1}, 1000.0), 0.241, 1e-12);
}

TEST(CpuLoadTest, LinesThatDoNotParse) {
  EXPECT_EQ(busy_seconds("cpu0 100 x 30 900\n", {0}, 100.0), std::nullopt);
  EXPECT_EQ(busy_seconds("cpu0 100 10\n", {0}, 100.0), std::nullopt);  // too few fields
  EXPECT_EQ(busy_seconds("", {0}, 100.0), std::nullopt);
  EXPECT_EQ(busy_seconds(kStat, {0}, 0.0), std::nullopt);
  // An old kernel's four fields, and no newline at the end.
  EXPECT_NEAR(*busy_seconds("cpu0 100 10 30 900", {0}, 100.0), 1.4, 1e-12);
}

TEST(CpuLoadTest, RunningTasksFromTheLoadAverageText) {
  const struct {
    const char* text;
    std::optional<int32_t> running;
  } cases[] = {
      {"0.52 0.58 0.59 3/456 12345\n", 3},
      {"12.00 11.50 9.75 17/1024 99", 17},
      {"0.00 0.00 0.00 1/80 7", 1},
      {"0.52 0.58 3/456 12345\n", std::nullopt},  // a field short
      {"0.52 0.58 0.59 x/456 12345\n", std::nullopt},
      {"0.52 0.58 0.59 3", std::nullopt},  // cut before the '/'
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterSpace::running_tasks(c.text), c.running) << c.text;
}

TEST(CpuLoadTest, AnInjectedEstimateAndATestsProcessorCount) {
  FilterSpace::set_processors_free_for_testing(3);
  EXPECT_EQ(FilterSpace::processors_free_of_other_work(), 3);
  FilterSpace::set_processors_free_for_testing(0);
  FilterSpace::set_processor_count_for_testing(4);
  EXPECT_EQ(FilterSpace::processors_free_of_other_work(), std::nullopt)
      << "a test's team sizes must not depend on the machine's load";
  FilterSpace::set_processor_count_for_testing(0);
}

}  // namespace
