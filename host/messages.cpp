#include "messages.h"

#include <cstdio>

namespace thin {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0. Overlong forms,
// surrogates and code points past U+10FFFF are not valid.
size_t utf8_length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  size_t n = 0;
  uint32_t c = 0;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    c = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = c << 6 | (byte(i + k) & 0x3F);
  }
  if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
      (c >= 0xD800 && c < 0xE000))
    return 0;
  if (c >= 0x80 && c < 0xA0) return 0;  // C1 controls: escaped like bad bytes
  return n;
}

}  // namespace

std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = utf8_length(s, i);
    if (n > 0 && b >= 0x20 && b != 0x7F) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // A C1 control's two bytes, a bad byte, or a C0 control: one escape per byte.
    const size_t bytes = n > 0 ? n : 1;
    for (size_t k = 0; k < bytes; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      }
    }
    i += bytes;
  }
  return out;
}

size_t columns_of(std::string_view s) {
  size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string grouped(int64_t n) {
  // The magnitude's digits from the last, without overflow at INT64_MIN.
  uint64_t m = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  char text[32];
  char* p = text + sizeof text;
  int digits = 0;
  do {
    if (digits > 0 && digits % 3 == 0) *--p = ',';
    *--p = static_cast<char>('0' + m % 10);
    m /= 10;
    ++digits;
  } while (m != 0);
  if (n < 0) *--p = '-';
  return std::string(p, text + sizeof text);
}

void print_message(const std::string& subject, const std::string& message) {
  const std::string line =
      subject.empty() ? "thin: " + message : "thin: " + subject + ": " + message;
  std::fprintf(stderr, "%s\n", escaped(line).c_str());
}

}  // namespace thin
