/*
 * Moves text between UTF-16 code units and UTF-8 bytes in a stream. The writer encodes each piece
 * with append_utf8 and keeps an unmatched high surrogate in high_ between writes, so finish has to
 * follow the last write. The reader goes the other way: peek and read both call fill, which
 * decodes one code point into pending_, and only read moves past a unit.
 */
#include "tree/text_streams.h"

#include <sstream>

namespace FilterSpace {

namespace {

constexpr char32_t replacement = 0xFFFD;

}  // namespace

void utf8_text_writer::write(text_view s) {
  std::string bytes;
  append_utf8(bytes, s, high_);
  out_.write(bytes.data(), std::streamsize(bytes.size()));
}

void utf8_text_writer::finish() {
  std::string bytes;
  finish_utf8(bytes, high_);
  out_.write(bytes.data(), std::streamsize(bytes.size()));
  out_.flush();
}

// Loops because a skipped byte order mark leaves the buffer empty. At the end of input both
// counters stay 0, which peek and read report as end_of_stream.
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
        // End of input gives -1, below any low bound, so a cut-off sequence also ends here. The
        // bytes ED A0 80 give three U+FFFD: A0 is above 0x9F, then A0 and 80 each fail as a lead.
        if (b < low || b > high) {
          c = replacement;  // the offending byte starts the next sequence
          break;
        }
        in_.sbumpc();
        c = (c << 6) | char32_t(b & 0x3F);
        // The narrowed range holds for the second byte only.
        low = 0x80;
        high = 0xBF;
      }
    }

    const bool bom = at_start_ && c == 0xFEFF;
    at_start_ = false;
    if (bom) continue;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction, giving 0xD83D and 0xDE00.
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

text utf8_to_text(std::string_view s) {
  std::istringstream in{std::string(s)};
  utf8_text_reader r(in);
  text result;
  for (int32_t c; (c = r.read()) != text_reader::end_of_stream;) result.push_back(char16_t(c));
  return result;
}

}  // namespace FilterSpace
