// Base64 and the string conversions, edge behaviour included.
#include "util/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "util/strings.h"

namespace {

using namespace FilterSpace;

using bytes = std::vector<uint8_t>;

// The table is a compile-time constant: these are checked by the compiler.
static_assert(Base64Dec['A'] == 0 && Base64Dec['Z'] == 25 && Base64Dec['a'] == 26 &&
              Base64Dec['z'] == 51 && Base64Dec['0'] == 52 && Base64Dec['9'] == 61 &&
              Base64Dec['+'] == 62 && Base64Dec['/'] == 63);
// These three all give 0, which is also the value of 'A', so the table alone cannot tell padding
// or a foreign character from a real 'A'.
static_assert(Base64Dec['='] == 0 && Base64Dec[' '] == 0 && Base64Dec[0xFF] == 0);

// Rebuilds the expected decode value of all 256 codes by searching the encode table, so a change
// to one table without the other fails here.
TEST(Base64Table, DecodeInvertsEncodeAndEverythingElseIsZero) {
  for (int c = 0; c < 256; ++c) {
    int expected = 0;
    // A code that the search does not find keeps 0. The cast matters where char is signed, as c
    // runs up to 255.
    for (int v = 0; v < 64; ++v)
      if (static_cast<unsigned char>(Base64Enc[v]) == c) expected = v;
    EXPECT_EQ(Base64Dec[c], expected) << "character " << c;
  }
}

// The length is passed to the encoder separately from the bytes, so a case can ask for fewer bytes
// than it holds, or for a count that makes no sense.
struct encode_case {
  bytes in;
  int32_t length;  // may differ from in.size() (negative, 0)
  std::string out;
};

class Base64Encode : public testing::TestWithParam<encode_case> {};

TEST_P(Base64Encode, GivesTheText) {
  const encode_case& c = GetParam();
  // Exactly `in.size()` bytes, so ASan sees any read beyond them.
  auto buf = std::make_unique<uint8_t[]>(c.in.size() + (c.in.empty() ? 1 : 0));
  std::copy(c.in.begin(), c.in.end(), buf.get());
  // A zero or negative length must give an empty string even when the buffer holds data, as with
  // {1, 2, 3} and -1.
  EXPECT_EQ(base64(buf.get(), c.length), c.out);
}

// The last case reaches both symbols of the alphabet: 0xFB 0xFF 0xBF splits into the six-bit
// groups 62, 63, 62, 63, which is "+/+/".
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Encode,
    testing::Values(
        encode_case{{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}, 8, "AAAAAP///wA="},  // the ColorMap
        encode_case{{}, 0, ""}, encode_case{{1, 2, 3}, 0, ""}, encode_case{{1, 2, 3}, -1, ""},
        encode_case{{1, 2, 3}, INT32_MIN, ""},
        // RFC 4648 section 10.
        encode_case{{'f'}, 1, "Zg=="}, encode_case{{'f', 'o'}, 2, "Zm8="},
        encode_case{{'f', 'o', 'o'}, 3, "Zm9v"}, encode_case{{'f', 'o', 'o', 'b'}, 4, "Zm9vYg=="},
        encode_case{{'f', 'o', 'o', 'b', 'a'}, 5, "Zm9vYmE="},
        encode_case{{'f', 'o', 'o', 'b', 'a', 'r'}, 6, "Zm9vYmFy"},
        // Only the first `length` bytes count.
        encode_case{{'f', 'o', 'o', 'b'}, 2, "Zm8="}, encode_case{{0xFB, 0xFF, 0xBF}, 3, "+/+/"}));

// Capacity and reported length follow different rules. In these cases the capacity is three
// quarters of the text length, rounded down, while the length counts only whole groups of four:
// "QUJDRE" has room for 4 bytes but reports 3.
struct decode_case {
  std::string in;
  int32_t capacity;  // bytes allocated
  bytes out;         // the `length` bytes reported
};

class Base64Decode : public testing::TestWithParam<decode_case> {};

TEST_P(Base64Decode, GivesTheBytes) {
  const decode_case& c = GetParam();
  uint8_t sentinel = 0;
  // Pointing at a local byte shows whether the decoder replaced the pointer, and -7 shows whether
  // it set the length, since neither value can be a real result.
  uint8_t* data = &sentinel;
  int32_t length = -7;
  base64(c.in, data, length);
  if (c.capacity == 0) {
    EXPECT_EQ(data, &sentinel) << "nothing may be allocated";
    EXPECT_EQ(length, 0);
    return;
  }
  // Must hold before the next line takes ownership: delete[] on the address of a local variable
  // would be undefined.
  ASSERT_NE(data, &sentinel);
  // Taken over before the remaining checks, so that an ASSERT that returns early still frees the
  // array.
  std::unique_ptr<uint8_t[]> owned(data);
  ASSERT_EQ(length, static_cast<int32_t>(c.out.size()));
  EXPECT_EQ(bytes(data, data + length), c.out);
  // The rest of the capacity is addressable (ASan) and zeroed.
  for (int32_t i = length; i < c.capacity; ++i) EXPECT_EQ(data[i], 0) << "byte " << i;
}

// A foreign character still takes up its six bits. "/ //" is 63, 0, 63, 63, which regroups into
// 0xFC 0x0F 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Decode,
    testing::Values(decode_case{"", 0, {}}, decode_case{"Q", 0, {}}, decode_case{"QU", 1, {}},
                    decode_case{"QUJ", 2, {}}, decode_case{"QUJD", 3, {'A', 'B', 'C'}},
                    decode_case{"Zg==", 3, {'f', 0, 0}},  // padding is not stripped
                    decode_case{"Zm8=", 3, {'f', 'o', 0}},
                    decode_case{"QUJDR", 3, {'A', 'B', 'C'}},  // the fifth character is ignored
                    decode_case{"QUJDRE", 4, {'A', 'B', 'C'}},
                    decode_case{"AAAAAP///wA=", 9, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0}},
                    // Outside the alphabet counts as 0, bytes above 0x7F included.
                    decode_case{"    ", 3, {0, 0, 0}},
                    decode_case{"\xFF\x80\xC3\xA1", 3, {0, 0, 0}},
                    decode_case{"/ //", 3, {0xFC, 0x0F, 0xFF}},
                    decode_case{std::string("A\0A\0", 4), 3, {0, 0, 0}}));

// The three lengths leave remainders 2, 0 and 1 when divided by 3, so the text ends in one, no and
// two '=' signs.
TEST(Base64, RoundTripsEveryByteAtEveryPaddingLength) {
  bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(255 - i);
  for (int32_t n : {254, 255, 256}) {
    const std::string text = base64(all.data(), n);
    ASSERT_EQ(text.size(), static_cast<size_t>(4 * ((n + 2) / 3)));
    uint8_t* data = nullptr;
    int32_t length = 0;
    base64(text, data, length);
    std::unique_ptr<uint8_t[]> owned(data);
    // The decoder counts padding as data, so 256 bytes become 344 characters and come back as 258.
    // The length may exceed n but must not fall short, or the comparison below would read past the
    // array.
    ASSERT_GE(length, n);
    EXPECT_EQ(bytes(data, data + n), bytes(all.begin(), all.begin() + n)) << n;
    for (int32_t i = n; i < length; ++i) EXPECT_EQ(data[i], 0) << "padding byte " << i;
  }
}

// The high byte is dropped without an error: U+0151 becomes 0x51, and U+0100 becomes a zero byte
// in the middle or at the end of the result. Those expectations need an explicit length, because a
// plain literal would stop at the zero.
TEST(Strings, NarrowKeepsTheLowByteOfEachCodeUnit) {
  EXPECT_EQ(StringTostring(u"\u0151"), std::string("\x51"));
  EXPECT_EQ(StringTostring(u"A\u00E1\u00FF\u0100"), std::string("A\xE1\xFF\x00", 4));
  EXPECT_EQ(StringTostring(std::u16string(u"a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(StringTostring(u""), "");
}

TEST(Strings, WideTakesEachCharacterAsAnUnsignedByte) {
  EXPECT_EQ(stringToString("AAAAAP///wA="), u"AAAAAP///wA=");
  EXPECT_EQ(stringToString(std::string("\0\x7F", 2)), std::u16string(u"\0\u007F", 2));
  // Widening through a signed char would turn 0xE1 into U+FFE1 instead of U+00E1.
  EXPECT_EQ(stringToString("\xE1\xFF"), u"\u00E1\u00FF");
  EXPECT_EQ(StringTostring(stringToString("\x80z\xFF")), "\x80z\xFF");
}

TEST(Strings, CharstringIsTerminatedAndCallerOwned) {
  // Even an empty string yields an array, holding just the terminator, and the caller must free it
  // with delete[].
  std::unique_ptr<uint8_t[]> empty(StringToCharstring(u""));
  EXPECT_EQ(empty[0], 0);
  std::unique_ptr<uint8_t[]> s(StringToCharstring(u"I\u0151\u00E9"));
  EXPECT_EQ(bytes(s.get(), s.get() + 4), (bytes{'I', 0x51, 0xE9, 0}));
}

TEST(Strings, CompareSortsAscending) {
  const int32_t five = 5, seven = 7, minus3 = -3, minus3b = -3;
  EXPECT_EQ(compare(&five, &seven), -1);
  EXPECT_EQ(compare(&seven, &five), 1);
  EXPECT_EQ(compare(&minus3, &minus3b), 0);
  // Subtracting would wrap here: INT32_MIN minus INT32_MAX comes out as 1 in 32 bits, which would
  // sort the smallest value last.
  const int32_t lo = INT32_MIN, hi = INT32_MAX;  // no subtraction overflow
  EXPECT_EQ(compare(&lo, &hi), -1);
  EXPECT_EQ(compare(&hi, &lo), 1);
  std::vector<int32_t> v{7, INT32_MIN, 0, -3, INT32_MAX, 5, -3};
  // The signature has to suit qsort, which passes untyped pointers to the elements. The repeated
  // -3 brings in the equal case.
  std::qsort(v.data(), v.size(), sizeof(int32_t), compare);
  EXPECT_EQ(v, (std::vector<int32_t>{INT32_MIN, -3, -3, 0, 5, 7, INT32_MAX}));
}

}  // namespace
