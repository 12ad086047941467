/*
 * Checks the processor feature queries and the processor name against what the Linux kernel
 * reports in /proc/cpuinfo, so the expected values come from the machine that runs the tests. A
 * small parser collects the flags and the name, and a test skips itself when its entry is absent.
 * On other architectures the queries must answer false and the names must be empty. The folding of
 * spaces in the brand string is tested apart from this, on fixed buffers that do not depend on the
 * processor.
 */
#include "util/cpu_features.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

namespace {

// The first processor's entries of /proc/cpuinfo: the "flags" words and the
// "model name" (the kernel trims it at both ends).
struct cpuinfo {
  // Tells only whether a "flags" line was seen; a missing model name shows as an empty string
  // instead.
  bool found = false;
  std::set<std::string> flags;
  std::string model_name;
};

// Reading stops once both entries are known, so later processors are not parsed. If the file
// cannot be opened the loop does not run and found stays false.
cpuinfo read_cpuinfo() {
  cpuinfo info;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  bool have_flags = false, have_name = false;
  while (std::getline(in, line) && !(have_flags && have_name)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    // Removes the padding between key and colon. For a blank key the search gives npos, and adding
    // 1 wraps to 0, so the whole key is erased.
    key.erase(key.find_last_not_of(" \t") + 1);
    std::string value = line.substr(colon + 1);
    // A value made only of spaces gives npos, which min turns into the full length, leaving an
    // empty value.
    value.erase(0, std::min(value.size(), value.find_first_not_of(' ')));
    if (key == "flags" && !have_flags) {
      std::istringstream words(value);
      for (std::string w; words >> w;) info.flags.insert(w);
      have_flags = true;
    } else if (key == "model name" && !have_name) {
      info.model_name = value;
      have_name = true;
    }
  }
  info.found = have_flags;
  return info;
}

// An empty result counts as if it ended in a space, which drops leading spaces as well: "  A  B "
// becomes "A B".
std::string fold_and_trim(std::string s) {
  std::string out;
  for (char c : s)
    if (!(c == ' ' && (out.empty() || out.back() == ' '))) out.push_back(c);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

#if defined(__i386__) || defined(__x86_64__)

TEST(CpuFeatures, AgreeWithProcCpuinfo) {
  const cpuinfo info = read_cpuinfo();
  if (!info.found) GTEST_SKIP() << "no flags in /proc/cpuinfo";
  EXPECT_EQ(FilterSpace::Is_Supported_MMX(), info.flags.count("mmx") == 1);
  EXPECT_EQ(FilterSpace::Is_Supported_SSE(), info.flags.count("sse") == 1);
  EXPECT_EQ(FilterSpace::Is_Supported_SSE2(), info.flags.count("sse2") == 1);
  // The kernel lists SSE3 under the name "pni".
  EXPECT_EQ(FilterSpace::Is_Supported_SSE3(), info.flags.count("pni") == 1);
  // Linux lists these only when it also saves the registers they need.
  EXPECT_EQ(FilterSpace::Is_Supported_AVX512_F_BW_VL(),
            info.flags.count("avx512f") == 1 && info.flags.count("avx512bw") == 1 &&
                info.flags.count("avx512vl") == 1);
}

TEST(CpuFeatures, NameAgreesWithProcCpuinfo) {
  const cpuinfo info = read_cpuinfo();
  if (info.model_name.empty()) GTEST_SKIP() << "no model name in /proc/cpuinfo";
  const std::string name = FilterSpace::Get_Processor_Name_Helper();
  EXPECT_EQ(name.find("  "), std::string::npos) << '"' << name << '"';
  // The helper may keep one space at either end while the kernel trims them, so both sides are
  // normalised before they are compared.
  EXPECT_EQ(fold_and_trim(name), fold_and_trim(info.model_name));

  const std::u16string wide = FilterSpace::Get_Processor_Name();
  // Fatal on a mismatch, because the loop below indexes both strings by the length of name.
  ASSERT_EQ(wide.size(), name.size());
  for (size_t i = 0; i < name.size(); ++i) EXPECT_EQ(wide[i], char16_t(name[i])) << i;
}

#else

TEST(CpuFeatures, WithoutCpuidEverythingIsFalseAndTheNameEmpty) {
  EXPECT_FALSE(FilterSpace::Is_Supported_MMX());
  EXPECT_FALSE(FilterSpace::Is_Supported_SSE());
  EXPECT_FALSE(FilterSpace::Is_Supported_SSE2());
  EXPECT_FALSE(FilterSpace::Is_Supported_SSE3());
  EXPECT_FALSE(FilterSpace::Is_Supported_AVX512_F_BW_VL());
  EXPECT_EQ(FilterSpace::Get_Processor_Name_Helper(), "");
  EXPECT_EQ(FilterSpace::Get_Processor_Name(), u"");
}

#endif

// The stream operator lets a failing case print its text rather than raw pointer values.
struct brand_case {
  const char* raw;  // up to 64 bytes; shorter ones are padded with zero bytes
  const char* folded;
  friend std::ostream& operator<<(std::ostream& os, const brand_case& c) {
    return os << '"' << c.raw << '"';
  }
};

class BrandString : public testing::TestWithParam<brand_case> {};

TEST_P(BrandString, RunsOfSpacesBecomeOne) {
  uint8_t buffer[64] = {};
  // Copies at most 64 bytes and no terminator. The longest case has 67 characters, so its "xyz"
  // never reaches the buffer and no zero byte remains in it.
  std::memcpy(buffer, GetParam().raw, std::min<size_t>(64, std::strlen(GetParam().raw)));
  EXPECT_EQ(FilterSpace::brand_string_from_buffer(buffer), GetParam().folded);
}

// Runs at the ends shrink to one space but are not removed: three leading spaces leave one.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrandString,
    testing::Values(brand_case{"", ""},  // no brand leaves: empty name
                    brand_case{"   Intel(R)  Core(TM)", " Intel(R) Core(TM)"},
                    brand_case{"AMD EPYC 7B13 64-Core Processor   ", "AMD EPYC 7B13 64-Core Processor "},
                    brand_case{" ", " "},
                    // 64 bytes without a zero byte: stops after the buffer.
                    brand_case{"0123456789012345678901234567890123456789012345678901234567890123xyz",
                               "0123456789012345678901234567890123456789012345678901234567890123"}));

}  // namespace
