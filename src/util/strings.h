// Conversions between the tree's text (UTF-16 code units), narrow strings
// (std::string) and NUL-terminated byte arrays, and a sort comparison. None
// converts code pages: a code unit and a character are mapped byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace FilterSpace {

// One character per code unit: its low 8 bits (U+0151 gives 0x51).
std::string StringTostring(std::u16string_view s);

// One code unit per character: the character's value taken as an unsigned
// byte, so 0x00 to 0x7F keep their value and 0x80 to 0xFF become U+0080 to
// U+00FF (Latin-1), the inverse of StringTostring for those code units.
std::u16string stringToString(std::string_view s);

// A new array (new uint8_t[s.size() + 1]; the caller delete[]s it): byte i is
// the low 8 bits of code unit i, the last byte is 0.
uint8_t* StringToCharstring(std::u16string_view s);

// Compares the int32_t values behind the two pointers: -1, 0 or 1, ascending.
// Shaped for std::qsort.
int32_t compare(const void* arg1, const void* arg2);

}  // namespace FilterSpace
