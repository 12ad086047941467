#include "tree/text_streams.h"

#include <sstream>

namespace FilterSpace {

namespace {

constexpr char32_t replacement = 0xFFFD;

bool is_high(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

void utf8_text_writer::put(char32_t c) {
  char b[4];
  int n;
  if (c < 0x80) {
    b[0] = char(c);
    n = 1;
  } else if (c < 0x800) {
    b[0] = char(0xC0 | (c >> 6));
    b[1] = char(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    b[0] = char(0xE0 | (c >> 12));
    b[1] = char(0x80 | ((c >> 6) & 0x3F));
    b[2] = char(0x80 | (c & 0x3F));
    n = 3;
  } else {
    b[0] = char(0xF0 | (c >> 18));
    b[1] = char(0x80 | ((c >> 12) & 0x3F));
    b[2] = char(0x80 | ((c >> 6) & 0x3F));
    b[3] = char(0x80 | (c & 0x3F));
    n = 4;
  }
  out_.write(b, n);
}

void utf8_text_writer::write(text_view s) {
  for (char16_t u : s) {
    if (high_ != 0) {
      const char16_t h = high_;
      high_ = 0;
      if (is_low(u)) {
        put(0x10000 + ((char32_t(h) - 0xD800) << 10) + (char32_t(u) - 0xDC00));
        continue;
      }
      put(replacement);
    }
    if (is_high(u))
      high_ = u;
    else
      put(is_low(u) ? replacement : char32_t(u));
  }
}

void utf8_text_writer::finish() {
  if (high_ != 0) put(replacement);
  high_ = 0;
  out_.flush();
}

void utf8_text_reader::fill() {
  using traits = std::streambuf::traits_type;
  while (pending_pos_ == pending_count_) {
    pending_pos_ = pending_count_ = 0;
    const auto first = in_.sbumpc();
    if (traits::eq_int_type(first, traits::eof())) return;
    const auto lead = uint8_t(traits::to_char_type(first));

    // Length and the range the second byte must lie in (which excludes
    // overlong forms, surrogates and values above U+10FFFF).
    int length = 0;
    uint8_t low = 0x80, high = 0xBF;
    char32_t c = 0;
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      c = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      c = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      c = replacement;
    } else {
      for (int i = 1; i < length; ++i) {
        const auto next = in_.sgetc();
        const auto b = traits::eq_int_type(next, traits::eof())
                           ? -1
                           : int(uint8_t(traits::to_char_type(next)));
        if (b < low || b > high) {
          c = replacement;  // the offending byte starts the next sequence
          break;
        }
        in_.sbumpc();
        c = (c << 6) | char32_t(b & 0x3F);
        low = 0x80;
        high = 0xBF;
      }
    }

    const bool bom = at_start_ && c == 0xFEFF;
    at_start_ = false;
    if (bom) continue;
    if (c >= 0x10000) {
      pending_[0] = char16_t(0xD800 + ((c - 0x10000) >> 10));
      pending_[1] = char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
      pending_count_ = 2;
    } else {
      pending_[0] = char16_t(c);
      pending_count_ = 1;
    }
  }
}

int32_t utf8_text_reader::peek() {
  fill();
  return pending_pos_ < pending_count_ ? int32_t(pending_[pending_pos_]) : end_of_stream;
}

int32_t utf8_text_reader::read() {
  fill();
  return pending_pos_ < pending_count_ ? int32_t(pending_[pending_pos_++]) : end_of_stream;
}

std::string text_to_utf8(text_view s) {
  std::ostringstream out;
  {
    utf8_text_writer w(out);
    w.write(s);
  }
  return std::move(out).str();
}

text utf8_to_text(std::string_view s) {
  std::istringstream in{std::string(s)};
  utf8_text_reader r(in);
  text result;
  for (int32_t c; (c = r.read()) != text_reader::end_of_stream;) result.push_back(char16_t(c));
  return result;
}

}  // namespace FilterSpace
