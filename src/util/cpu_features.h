// Processor identification through the x86 CPUID instruction, so that a
// filter can choose code paths by instruction-set support or show the
// processor's name. On other processors every test answers false and the
// name is empty.
#pragma once

#include <cstdint>
#include <string>

namespace FilterSpace {

// Bits of CPUID leaf 1: EDX 23, EDX 25, EDX 26, ECX 0.
bool Is_Supported_MMX();
bool Is_Supported_SSE();
bool Is_Supported_SSE2();
bool Is_Supported_SSE3();

// AVX-512 Foundation, Byte/Word and Vector Length (CPUID leaf 7 EBX 16, 30,
// 31), and the operating system saving the opmask and all ZMM registers
// (XCR0 bits 1, 2, 5, 6, 7, read through XGETBV where OSXSAVE says it may).
bool Is_Supported_AVX512_F_BW_VL();

// The brand string of leaves 0x80000002 to 0x80000004 (as many as the
// processor has), with every run of spaces folded into one space.
std::string Get_Processor_Name_Helper();
// The same name as text (UTF-16, one code unit per byte of the name).
std::u16string Get_Processor_Name();

// The brand string held in `buffer` (up to its first zero byte, at most 64
// bytes), with every space that follows a space left out.
std::string brand_string_from_buffer(const uint8_t (&buffer)[64]);

}  // namespace FilterSpace
