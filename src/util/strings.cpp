/*
 * The conversions walk their input by its length, so embedded zeros are carried through; the
 * comparison orders integers for sorting.
 */
#include "util/strings.h"

namespace FilterSpace {

std::string StringTostring(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char16_t c : s) out += static_cast<char>(static_cast<unsigned char>(c & 0xFFu));
  return out;
}

// Without the unsigned char step, a signed char holding 0xE9 would widen to 0xFFE9 instead of
// 0x00E9.
std::u16string stringToString(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (char c : s) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

uint8_t* StringToCharstring(std::u16string_view s) {
  uint8_t* out = new uint8_t[s.size() + 1];
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<uint8_t>(s[i] & 0xFFu);
  out[s.size()] = 0;
  return out;
}

// Tests the order instead of subtracting: INT32_MIN - 1 would overflow, while this gives -1.
int32_t compare(const void* arg1, const void* arg2) {
  const int32_t a = *static_cast<const int32_t*>(arg1);
  const int32_t b = *static_cast<const int32_t*>(arg2);
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace FilterSpace
