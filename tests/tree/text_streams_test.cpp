/*
 * Checks the conversion between UTF-8 and UTF-16, on whole strings and through the stream reader
 * and writer. Decoding runs from a table of labelled cases. Malformed bytes and unpaired
 * surrogates both turn into U+FFFD, and the stream tests look at surrogate pairs and the end of
 * input.
 */
#include "tree/text_streams.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

namespace {

using FilterSpace::text;

struct decode_case {
  const char* what;
  std::string utf8;
  text utf16;
  // Makes a failure report show the label in place of the raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const decode_case& c) { return os << c.what; }
};

class Utf8Decode : public testing::TestWithParam<decode_case> {};

TEST_P(Utf8Decode, GivesTheCodeUnits) {
  EXPECT_EQ(FilterSpace::utf8_to_text(GetParam().utf8), GetParam().utf16);
}

// A sequence that is valid so far but cut short gives one U+FFFD, as E2 82 does. ED A0 80 gives
// three, since A0 may not follow ED and each byte then fails alone. Some literals are split
// because a following letter such as b would be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Decode,
    testing::Values(
        decode_case{"ascii and NUL", std::string("a\0b", 3), text(u"a\0b", 3)},
        decode_case{"two, three and four bytes", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80",
                    u"\u00E9\u65E5\U0001F600"},
        decode_case{"byte order mark at the start only", "\xEF\xBB\xBFx\xEF\xBB\xBF",
                    u"x\uFEFF"},
        decode_case{"invalid byte", "a\xFF" "b", u"a\uFFFDb"},
        decode_case{"stray continuation bytes", "\x80\xBF", u"\uFFFD\uFFFD"},
        decode_case{"cut off at the end", "x\xE2\x82", u"x\uFFFD"},
        decode_case{"cut off by an ASCII byte", "\xF0\x9F\x98" "A", u"\uFFFDA"},
        decode_case{"overlong form", "\xC0\x80\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        decode_case{"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        decode_case{"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        decode_case{"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"}));

TEST(Utf8Encode, UnpairedSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(FilterSpace::text_to_utf8(u"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
  // The first D83D is followed by b, DE00 has no high half before it, and the last D83D ends the
  // text. The array has no terminator, so its length is passed.
  const char16_t lone[] = {u'a', 0xD83D, u'b', 0xDE00, 0xD83D};
  EXPECT_EQ(FilterSpace::text_to_utf8(text(lone, 5)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Encode, PairSplitOverTwoWritesIsJoined) {
  std::ostringstream out;
  {
    // The writer must keep the high half until the next write. Its scope ends before the output is
    // checked.
    FilterSpace::utf8_text_writer w(out);
    const char16_t high[] = {0xD83D}, low[] = {0xDE00};
    w.write(text(high, 1));
    w.write(text(low, 1));
  }
  EXPECT_EQ(out.str(), "\xF0\x9F\x98\x80");
}

TEST(Utf8Reader, PeekDoesNotConsumeAndEndIsDistinct) {
  std::istringstream in("\xF0\x9F\x98\x80");
  FilterSpace::utf8_text_reader r(in);
  // One 4-byte character arrives as two units; a peek that consumed would make the following read
  // return the wrong one.
  EXPECT_EQ(r.peek(), 0xD83D);
  EXPECT_EQ(r.read(), 0xD83D);
  EXPECT_EQ(r.peek(), 0xDE00);
  EXPECT_EQ(r.read(), 0xDE00);
  EXPECT_EQ(r.peek(), FilterSpace::text_reader::end_of_stream);
  EXPECT_EQ(r.read(), FilterSpace::text_reader::end_of_stream);
}

}  // namespace
