// Text streams for the settings tree's text files. The tree holds UTF-16
// code units; the streams decide how they are stored. The UTF-8 adapters keep
// UTF-8 in the file and never fail on malformed input: every ill-formed
// sequence reads as U+FFFD, and an unpaired surrogate is written as U+FFFD.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "tree/utf.h"
#include "tree/xml_node.h"

namespace FilterSpace {

// Receives text.
class text_writer {
 public:
  virtual ~text_writer() = default;
  virtual void write(text_view s) = 0;
};

// Hands out text one code unit at a time.
class text_reader {
 public:
  static constexpr int32_t end_of_stream = -1;
  virtual ~text_reader() = default;
  // The next code unit (0 to 0xFFFF) without consuming it, or end_of_stream.
  virtual int32_t peek() = 0;
  // The next code unit, consumed, or end_of_stream.
  virtual int32_t read() = 0;
};

// Collects everything written into `str`.
class string_text_writer : public text_writer {
 public:
  void write(text_view s) override { str.append(s); }
  text str;
};

// Reads a text the caller keeps alive.
class string_text_reader : public text_reader {
 public:
  explicit string_text_reader(text_view s) : s_(s) {}
  int32_t peek() override { return pos_ < s_.size() ? int32_t(s_[pos_]) : end_of_stream; }
  int32_t read() override { return pos_ < s_.size() ? int32_t(s_[pos_++]) : end_of_stream; }

 private:
  text_view s_;
  size_t pos_ = 0;
};

// Encodes the text as UTF-8 onto a byte stream (no byte order mark). A
// surrogate pair split over two writes is still joined; call finish() (or
// destroy the writer) so that a trailing unpaired high surrogate is written.
class utf8_text_writer : public text_writer {
 public:
  explicit utf8_text_writer(std::ostream& out) : out_(out) {}
  ~utf8_text_writer() override { finish(); }
  utf8_text_writer(const utf8_text_writer&) = delete;
  utf8_text_writer& operator=(const utf8_text_writer&) = delete;
  void write(text_view s) override;
  void finish();

 private:
  std::ostream& out_;
  char16_t high_ = 0;  // a high surrogate waiting for its low half
};

// Decodes UTF-8 from a byte stream into UTF-16 code units. A byte order mark
// at the very start is skipped. Ill-formed input gives one U+FFFD for each
// maximal ill-formed part, as Unicode recommends; a read error ends the text.
// The stream's own state flags are not used (it is read through its buffer).
class utf8_text_reader : public text_reader {
 public:
  explicit utf8_text_reader(std::istream& in) : in_(*in.rdbuf()) {}
  int32_t peek() override;
  int32_t read() override;

 private:
  void fill();  // decodes the next code point into pending_ when it is empty
  std::streambuf& in_;
  char16_t pending_[2] = {};
  int pending_count_ = 0, pending_pos_ = 0;
  bool at_start_ = true;
};

// Whole-text conversion with the same rules as the reader (the other way,
// text_to_utf8, is in tree/utf.h).
text utf8_to_text(std::string_view s);

}  // namespace FilterSpace
