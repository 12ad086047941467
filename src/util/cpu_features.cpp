/*
 * Queries the processor with CPUID and, for AVX-512, also asks through XGETBV which register state
 * the operating system has enabled. Nothing is cached, so each call runs the instructions again.
 * The name is collected as raw bytes, has its spaces folded, and is widened last.
 */
#include "util/cpu_features.h"

#include "util/strings.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#define THINNING_HAS_CPUID 1
#endif

namespace FilterSpace {

namespace {

enum class reg { ecx, edx };

bool leaf1_bit(reg r, int bit) {
#ifdef THINNING_HAS_CPUID
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid answers 0 when leaf 1 is beyond the highest basic leaf.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (((r == reg::ecx ? ecx : edx) >> bit) & 1u) != 0;
#else
  (void)r;
  (void)bit;
  return false;
#endif
}

}  // namespace

bool Is_Supported_MMX() { return leaf1_bit(reg::edx, 23); }
bool Is_Supported_SSE() { return leaf1_bit(reg::edx, 25); }
bool Is_Supported_SSE2() { return leaf1_bit(reg::edx, 26); }
bool Is_Supported_SSE3() { return leaf1_bit(reg::ecx, 0); }

bool Is_Supported_AVX512_F_BW_VL() {
#ifdef THINNING_HAS_CPUID
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  if (((ecx >> 27) & 1u) == 0) return false;  // no OSXSAVE: XGETBV would fault
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  (void)xcr0_high;
  // SSE, AVX, opmask, the upper halves of ZMM0-15 and ZMM16-31.
  constexpr unsigned kState = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);
  // All five bits are needed: a system that saves only x87, SSE and AVX state has 0x07 here, which
  // leaves 0x06 of the mask 0xE6 and answers false.
  if ((xcr0_low & kState) != kState) return false;
  // Leaf 7 is divided into sub-leaves, hence the call that also passes one; it returns 0 when the
  // processor has no leaf 7.
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kFeatures = (1u << 16) | (1u << 30) | (1u << 31);
  return (ebx & kFeatures) == kFeatures;
#else
  return false;
#endif
}

std::string brand_string_from_buffer(const uint8_t (&buffer)[64]) {
  std::string result;
  for (uint8_t c : buffer) {
    if (c == 0) break;
    // Compares with the last character kept, so a run of any length shrinks to one space; a
    // leading run also leaves one.
    if (c == ' ' && !result.empty() && result.back() == ' ') continue;
    result.push_back(char(c));
  }
  return result;
}

std::string Get_Processor_Name_Helper() {
  uint8_t buffer[64] = {};
#ifdef THINNING_HAS_CPUID
  // Gives 0 when there are no extended leaves; the loop then never runs and the name stays empty.
  const unsigned highest = __get_cpuid_max(0x80000000u, nullptr);
  // Three leaves of 16 bytes fill at most 48 of the 64, so a zero byte always ends the name.
  uint8_t* next = buffer;
  for (unsigned leaf = 0x80000002u; leaf <= 0x80000004u && leaf <= highest; ++leaf) {
    unsigned regs[4] = {};
    __cpuid(leaf, regs[0], regs[1], regs[2], regs[3]);
    // Each register holds its text low byte first: 0x20555043 is "CPU ".
    for (unsigned r : regs)
      for (int i = 0; i < 4; ++i) *next++ = uint8_t(r >> (8 * i));
  }
#endif
  return brand_string_from_buffer(buffer);
}

std::u16string Get_Processor_Name() { return stringToString(Get_Processor_Name_Helper()); }

}  // namespace FilterSpace
