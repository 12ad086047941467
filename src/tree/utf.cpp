/*
 * Encodes UTF-16 as UTF-8, one code unit at a time. append_utf8 holds back a high surrogate in the
 * caller's `high` until the next unit shows whether it is half of a pair, and finish_utf8 settles
 * one still waiting at the end. text_to_utf8 runs both over a single piece.
 */
#include "tree/utf.h"

namespace FilterSpace {

namespace {

constexpr char32_t replacement = 0xFFFD;

bool is_high(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void put(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

void append_utf8(std::string& out, std::u16string_view piece, char16_t& high) {
  for (char16_t u : piece) {
    if (high != 0) {
      const char16_t h = high;
      high = 0;
      if (is_low(u)) {
        put(out, 0x10000 + ((char32_t(h) - 0xD800) << 10) + (char32_t(u) - 0xDC00));
        continue;
      }
      // The waiting surrogate is replaced, but `u` still has to be handled below: it may be a high
      // surrogate that starts a pair itself.
      put(out, replacement);
    }
    if (is_high(u))
      high = u;
    else
      put(out, is_low(u) ? replacement : char32_t(u));
  }
}

void finish_utf8(std::string& out, char16_t& high) {
  if (high != 0) put(out, replacement);
  high = 0;
}

std::string text_to_utf8(std::u16string_view s) {
  std::string out;
  // A lower bound: no code unit yields less than one byte on average.
  out.reserve(s.size());
  char16_t high = 0;
  append_utf8(out, s, high);
  finish_utf8(out, high);
  return out;
}

}  // namespace FilterSpace
