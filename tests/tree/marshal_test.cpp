/*
 * Checks the packed byte form of a node tree in both directions. A 4-byte size comes first, then
 * for each node its name, attributes and value, each with a length in front, and a child count,
 * with the children following depth first. A hand-written buffer serves as the fixed reference for
 * writing and reading, and other tests send built trees there and back. The later ones feed
 * buffers whose sizes, lengths or counts do not match their bytes, and a chain a million levels
 * deep.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tree/xml_node.h"

namespace {

using FilterSpace::marshalled_ptr;
using FilterSpace::same_tree;
using FilterSpace::text;
using FilterSpace::xml_node;

// The parent takes ownership through the unique_ptr; the returned reference lets calls nest to
// build deeper levels.
xml_node& add(xml_node& parent, text name, text value = u"", text attrs = u"") {
  return parent.XmlAppendChild(std::make_unique<xml_node>(&parent, name, attrs, value));
}

// Takes the length from the block's own header, which does not count its own 4 bytes: a size of 16
// gives a vector of 20.
std::vector<uint8_t> marshal(const xml_node& n) {
  marshalled_ptr p(n.XML_Tree_Marshal());
  int32_t size = 0;
  std::memcpy(&size, p.get(), 4);
  return std::vector<uint8_t>(p.get(), p.get() + 4 + size);
}

// Writes the low byte first, whatever the machine's order: -5 becomes FB FF FF FF.
void put_i32(std::vector<uint8_t>& b, int32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}

// Lengths count UTF-16 units, not bytes. The size is 16 for the root's four fields plus 32 for the
// child: 4 + 10 name, 4 attributes, 4 + 6 value, 4 child count. Offset 34 is no multiple of 4, so
// the integers in this form can be unaligned.
const std::vector<uint8_t> one_child_tree = {
    0x30, 0, 0, 0,  // size 48
    0, 0, 0, 0,     // root name
    0, 0, 0, 0,     // root attributes
    0, 0, 0, 0,     // root value
    1, 0, 0, 0,     // one child
    5, 0, 0, 0, 'W', 0, 'i', 0, 'd', 0, 't', 0, 'h', 0,
    0, 0, 0, 0,  // attributes, at offset 34
    3, 0, 0, 0, '6', 0, '4', 0, '0', 0,
    0, 0, 0, 0,  // no children
};

TEST(Marshal, OneChildTreeByteForByte) {
  xml_node root;
  add(root, u"Width", u"640");
  EXPECT_EQ(root.DangerousGetSize(), 48);
  EXPECT_EQ(root.children[0]->DangerousGetSize(), 32);
  EXPECT_EQ(marshal(root), one_child_tree);
}

TEST(Marshal, OneChildTreeReadsBack) {
  xml_node root(one_child_tree.data());
  EXPECT_EQ(root.parent, nullptr);
  EXPECT_EQ(root.name, u"");
  ASSERT_EQ(root.children.size(), 1u);
  const xml_node& width = *root.children[0];
  EXPECT_EQ(width.name, u"Width");
  EXPECT_EQ(width.attributes, u"");
  EXPECT_EQ(width.value, u"640");
  EXPECT_TRUE(width.children.empty());
  EXPECT_EQ(width.parent, &root);
}

TEST(Marshal, EmptyNodeTakesTwentyBytes) {
  xml_node n;
  std::vector<uint8_t> expected = {16, 0, 0, 0};
  expected.resize(20, 0);
  EXPECT_EQ(marshal(n), expected);
}

TEST(Marshal, EveryCodeUnitSurvives) {
  xml_node root(nullptr, u"r\u0151", u"", u"");
  // The explicit length 3 keeps the NUL and the b after it; without it the text would end at the
  // NUL.
  text odd = text(u"a\0b", 3) + u"\u0151\uFFFF";  // NUL, ő, a non-character
  odd += char16_t(0xD800);                            // and a lone surrogate
  add(root, odd, odd, odd);
  const auto bytes = marshal(root);
  // "rő": length 2, then 72 00 51 01.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 12),
            (std::vector<uint8_t>{2, 0, 0, 0, 'r', 0, 0x51, 0x01}));
  xml_node back(bytes.data());
  EXPECT_TRUE(same_tree(root, back));
  EXPECT_EQ(back.children[0]->value, odd);
}

TEST(Marshal, RoundTripKeepsOrderAndParents) {
  xml_node root;
  // The names repeat at the top level and the nesting goes two deep, so merged namesakes or
  // children hung on the wrong parent would show.
  xml_node& a = add(root, u"A", u"1", u"x=1");
  add(a, u"A1", u"");
  add(a, u"A2", u"two");
  add(root, u"B", u"2");
  add(root, u"A", u"3");
  const auto bytes = marshal(root);
  ASSERT_EQ(bytes.size(), size_t(4 + root.DangerousGetSize()));
  xml_node back(bytes.data());
  EXPECT_TRUE(same_tree(root, back));
  EXPECT_EQ(back.parent, nullptr);
  for (const auto& c : back.children) {
    EXPECT_EQ(c->parent, &back);
    for (const auto& g : c->children) EXPECT_EQ(g->parent, c.get());
  }
}

TEST(Marshal, DeMarshalReplacesChildrenAndKeepsParent) {
  xml_node parent;
  // All fields start filled, so the empty name and value in the buffer must really overwrite them
  // and not be skipped.
  xml_node n(&parent, u"old", u"old", u"old");
  add(n, u"stale");
  n.XML_Tree_DeMarshal(one_child_tree.data());
  EXPECT_EQ(n.parent, &parent);
  EXPECT_EQ(n.name, u"");
  EXPECT_EQ(n.value, u"");
  ASSERT_EQ(n.children.size(), 1u);
  EXPECT_EQ(n.children[0]->name, u"Width");
}

TEST(Marshal, SubtreeBecomesItsOwnRoot) {
  xml_node root;
  xml_node& input = add(root, u"InputImage0");
  add(input, u"Width", u"8");
  add(add(input, u"ChannelsBitAllocation"), u"Channel0", u"1");
  // The node marshalled here has a parent, but the bytes hold no trace of it, so the copy comes
  // back as a root.
  const auto bytes = marshal(input);
  xml_node copy(bytes.data());
  EXPECT_EQ(copy.parent, nullptr);
  EXPECT_TRUE(same_tree(copy, input));
}

TEST(Marshal, HeaderThatLiesShortStopsAtTheDeclaredEnd) {
  // The root claims a 100-unit name, but the header declares only 8 bytes;
  // the bytes after them are poison that must never be read into the tree.
  std::vector<uint8_t> b;
  // Eight bytes cover the name length and one more integer. A 100-unit name would need 200 bytes
  // where 4 remain, so it reads as empty.
  put_i32(b, 8);
  put_i32(b, 100);
  put_i32(b, 0);
  // Each integer is two letters A in UTF-16, so reading past the end would leave visible text in
  // the tree.
  for (int i = 0; i < 100; ++i) put_i32(b, 0x00410041);
  xml_node n(b.data());
  EXPECT_EQ(n.name, u"");
  EXPECT_EQ(n.value, u"");
  EXPECT_TRUE(n.children.empty());
}

TEST(Marshal, NegativeHeaderAndLengthsReadAsEmpty) {
  std::vector<uint8_t> b;
  put_i32(b, -5);
  put_i32(b, 3);  // would be a name if the header were believed
  xml_node n(b.data());
  EXPECT_EQ(n.name, u"");
  EXPECT_TRUE(n.children.empty());

  std::vector<uint8_t> c;
  // The size is right this time, which leaves the negative name length and child count as the
  // things under test.
  put_i32(c, 16);
  put_i32(c, -1);  // name length
  put_i32(c, 0);
  put_i32(c, 0);
  put_i32(c, -7);  // child count
  xml_node m(c.data());
  EXPECT_EQ(m.name, u"");
  EXPECT_TRUE(m.children.empty());
}

TEST(Marshal, HugeChildCountStopsWhenBytesRunOut) {
  std::vector<uint8_t> b;
  // Room for the root's 16 bytes and exactly three empty children of 16 each, against a claimed
  // two billion. The count must not be trusted for an allocation either.
  put_i32(b, 16 + 16 * 3);
  for (int i = 0; i < 3; ++i) put_i32(b, 0);
  put_i32(b, 2'000'000'000);
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 4; ++i) put_i32(b, 0);
  xml_node n(b.data());
  EXPECT_EQ(n.children.size(), 3u);
}

TEST(Marshal, MillionNestedChildrenRoundTrip) {
  constexpr int depth = 1'000'000;
  std::vector<uint8_t> b;
  // An empty node takes 16 bytes, so the size is 16,000,016. Every node claims one child except
  // the last.
  put_i32(b, 16 * (depth + 1));
  for (int d = 0; d <= depth; ++d) {
    for (int i = 0; i < 3; ++i) put_i32(b, 0);
    put_i32(b, d < depth ? 1 : 0);
  }
  xml_node n(b.data());
  const xml_node* tip = &n;
  int levels = 0;
  // Walks down in a loop, as recursion this deep could exhaust the test's own stack.
  while (!tip->children.empty()) {
    tip = tip->children[0].get();
    ++levels;
  }
  EXPECT_EQ(levels, depth);
  EXPECT_EQ(n.DangerousGetSize(), 16 * (depth + 1));
  EXPECT_EQ(marshal(n), b);
}

}  // namespace
