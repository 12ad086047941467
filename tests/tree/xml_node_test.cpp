/*
 * Pins down how children are found, set, added and removed by name, and how values convert to and
 * from whole numbers. Lookups take the first match and fold ASCII case only; a missing child or
 * unreadable number leaves the out parameter alone. Reading a node's own number reports bad text
 * by returning false, while the 32-bit lookup through a parent throws, with separate types for bad
 * grammar and for range. The last tests cover disposal and the release of a very deep chain.
 */
#include "tree/xml_node.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using FilterSpace::not_a_number_error;
using FilterSpace::out_of_range_error;
using FilterSpace::text;
using FilterSpace::xml_node;

// Leaves the attributes empty and hands ownership to the parent; the returned reference can serve
// as the parent of the next call.
xml_node& add(xml_node& parent, text name, text value = u"") {
  return parent.XmlAppendChild(std::make_unique<xml_node>(&parent, name, u"", value));
}

TEST(XmlNode, FirstOfTwoNamesakesWinsUntilRemoved) {
  xml_node root;
  add(root, u"Width", u"1");
  add(root, u"Width", u"2");

  text s;
  int32_t v = 0;
  xml_node* found = nullptr;
  ASSERT_TRUE(root.XmlGetChildValueByName(u"Width", s));
  EXPECT_EQ(s, u"1");
  // The out parameter's type picks the overload: text above, a parsed number here.
  ASSERT_TRUE(root.XmlGetChildValueByName(u"Width", v));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(root.XmlGetChildByName(found, u"Width"));
  EXPECT_EQ(found, root.children[0].get());
  EXPECT_EQ(root.XmlGetChildStringValueByName(u"Width"), u"1");

  // Changes the first match in place and appends nothing, so the second namesake keeps its 2.
  root.XmlSetChildValueByName(u"Width", 5);
  EXPECT_EQ(root.children[0]->value, u"5");
  EXPECT_EQ(root.children[1]->value, u"2");

  // One call removes one match, which brings the second namesake into view for later lookups.
  root.XmlRemoveChildByName(u"Width");
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.XmlGetChildStringValueByName(u"Width"), u"2");
}

TEST(XmlNode, ChildLookupMayAssignToItsOwnReceiver) {
  xml_node root;
  xml_node& descriptor = add(root, u"OutputImage0");
  xml_node& bits = add(descriptor, u"ChannelsBitAllocation");

  xml_node* n = &descriptor;
  // n is both the pointer the call goes through and the one it assigns, so the lookup must not
  // read n again for its receiver after writing the result.
  EXPECT_TRUE(n->XmlGetChildByName(n, u"ChannelsBitAllocation"));
  EXPECT_EQ(n, &bits);
  // A failed lookup must not null n, or the caller would lose the node it was working on.
  EXPECT_FALSE(n->XmlGetChildByName(n, u"Nothing"));
  EXPECT_EQ(n, &bits);
}

TEST(XmlNode, NamesFoldAsciiCaseOnly) {
  xml_node root;
  add(root, u"InputImage0", u"x");
  add(root, u"Kulcs\u00E1", u"y");  // á

  EXPECT_TRUE(root.XmlIsChildExist(u"inputimage0"));
  EXPECT_TRUE(root.XmlIsChildExist(u"INPUTIMAGE0"));
  // The accented letter is the same on both sides; just the ASCII letters differ in case, so this
  // matches.
  EXPECT_TRUE(root.XmlIsChildExist(u"KULCS\u00E1"));
  EXPECT_FALSE(root.XmlIsChildExist(u"KULCS\u00C1"));  // Á is not folded
  // The whole name must match: a prefix is not enough, and the leading space in the next check is
  // not trimmed.
  EXPECT_FALSE(root.XmlIsChildExist(u"InputImage"));
  EXPECT_FALSE(root.XmlIsChildExist(u" InputImage0"));
}

TEST(XmlNode, SetOnlyIfAbsentKeepsAnExistingValue) {
  xml_node root;
  add(root, u"Width", u"640");
  // With true as the last argument, the value is written only where no child of that name exists
  // yet.
  root.XmlSetChildValueByName(u"Width", u"5", true);
  EXPECT_EQ(root.XmlGetChildStringValueByName(u"Width"), u"640");

  xml_node empty;
  empty.XmlSetChildValueByName(u"wIDTH", u"5", true);
  ASSERT_EQ(empty.children.size(), 1u);
  EXPECT_EQ(empty.children[0]->name, u"wIDTH");  // appended with its case unchanged
  EXPECT_EQ(empty.children[0]->value, u"5");
  EXPECT_EQ(empty.children[0]->parent, &empty);

  // With false the existing 640 is replaced, and the number is stored as its decimal text.
  root.XmlSetChildValueByName(u"Width", -12, false);
  EXPECT_EQ(root.XmlGetChildStringValueByName(u"Width"), u"-12");
}

TEST(XmlNode, AddTagAlwaysAppends) {
  xml_node root;
  root.XmlAddTag(u"A");
  // Setting by name would reuse the first A; adding does not look for one.
  root.XmlAddTag(u"A");
  ASSERT_EQ(root.children.size(), 2u);
  for (const auto& c : root.children) {
    EXPECT_EQ(c->name, u"A");
    EXPECT_EQ(c->value, u"");
    EXPECT_EQ(c->attributes, u"");
    EXPECT_EQ(c->parent, &root);
  }
}

TEST(XmlNode, MissingChildLeavesOutParametersAlone) {
  xml_node root;
  // The starting values are neither empty nor zero, so a lookup that cleared its result on failure
  // would be caught.
  text s = u"keep";
  int32_t v = 77;
  intptr_t p = 78;
  xml_node* n = &root;
  EXPECT_FALSE(root.XmlGetChildValueByName(u"x", s));
  EXPECT_FALSE(root.XmlGetChildValueByName(u"x", v));
  EXPECT_FALSE(root.XmlGetChildPtrValueByName(u"x", p));
  EXPECT_FALSE(root.XmlGetChildByName(n, u"x"));
  EXPECT_EQ(s, u"keep");
  EXPECT_EQ(v, 77);
  EXPECT_EQ(p, 78);
  EXPECT_EQ(n, &root);
  EXPECT_EQ(root.XmlGetChildStringValueByName(u"x"), u"");
  // An empty child and a missing one both read as empty text here; XmlIsChildExist is what tells
  // them apart.
  add(root, u"empty");
  EXPECT_EQ(root.XmlGetChildStringValueByName(u"empty"), u"");
  root.XmlRemoveChildByName(u"x");  // no match: nothing happens
  EXPECT_EQ(root.children.size(), 1u);
}

// `value` counts only when `ok` is true; failing cases carry a 0 that is not compared.
struct number_case {
  const char16_t* input;
  bool ok;
  int32_t value;
};

class WholeNumberText : public testing::TestWithParam<number_case> {};

TEST_P(WholeNumberText, ReadsByTheGrammar) {
  const number_case& c = GetParam();
  xml_node n(nullptr, u"n", u"", c.input);
  // No case expects -999, so finding it afterwards proves that a failed read wrote nothing.
  int32_t v = -999;
  EXPECT_EQ(n.XmlGetIntValue(v), c.ok);
  EXPECT_EQ(v, c.ok ? c.value : -999);
}

// The accepted form is ASCII white space around one optional sign and decimal digits, with leading
// zeros allowed. The limits are exact: 2147483647 and -2147483648 pass, and one step beyond either
// fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, WholeNumberText,
    testing::Values(number_case{u" 42 ", true, 42}, number_case{u"\t\n+7\r\v\f", true, 7},
                    number_case{u"-0", true, 0}, number_case{u"007", true, 7},
                    number_case{u"2147483647", true, 2147483647},
                    number_case{u"-2147483648", true, std::numeric_limits<int32_t>::min()},
                    number_case{u"", false, 0}, number_case{u"   ", false, 0},
                    number_case{u"4.5", false, 0}, number_case{u"0x10", false, 0},
                    number_case{u"2147483648", false, 0}, number_case{u"-2147483649", false, 0},
                    number_case{u"+", false, 0}, number_case{u"1 2", false, 0},
                    number_case{u"--1", false, 0}, number_case{u"12px", false, 0},
                    number_case{u"\u0661", false, 0}));  // Arabic-Indic digit one

TEST(XmlNode, IntegerLookupRaisesDistinguishableErrors) {
  xml_node root;
  add(root, u"a", u"4.5");
  add(root, u"b", u"2147483648");
  // Both too large and badly formed. The grammar error must win, so the reader has to look at the
  // whole text before it reports the range.
  add(root, u"c", u"99999999999999999999999x");
  int32_t v = 3;
  EXPECT_THROW(root.XmlGetChildValueByName(u"a", v), not_a_number_error);
  EXPECT_THROW(root.XmlGetChildValueByName(u"b", v), out_of_range_error);
  EXPECT_THROW(root.XmlGetChildValueByName(u"c", v), not_a_number_error);
  EXPECT_EQ(v, 3);
  intptr_t p = 0;
  // The text that was out of range for int32_t above fits a 64-bit intptr_t.
  EXPECT_NO_THROW(root.XmlGetChildPtrValueByName(u"b", p));
  EXPECT_EQ(p, intptr_t(2147483648LL));
}

TEST(XmlNode, NumbersAndLocationsWriteAndReadBack) {
  xml_node n;
  int32_t minus7 = -7;
  n.XmlSetIntValue(minus7);
  EXPECT_EQ(n.value, u"-7");
  // The minimum has no positive counterpart in int32_t, so a writer that negated first would
  // overflow.
  n.XmlSetIntValue(std::numeric_limits<int32_t>::min());
  EXPECT_EQ(n.value, u"-2147483648");

  // Locations are written at pointer width: 2^31 is positive in a 64-bit build.
  const intptr_t high = intptr_t(uintptr_t(1) << 31);
  n.XmlSetIntPtrValue(high);
  // With 32-bit pointers, bit 31 is the sign bit and the text turns negative; the value must read
  // back the same in both builds.
  if constexpr (sizeof(intptr_t) == 8) {
    EXPECT_EQ(n.value, u"2147483648");
  } else {
    EXPECT_EQ(n.value, u"-2147483648");
  }
  intptr_t back = 0;
  ASSERT_TRUE(n.XmlGetIntPtrValue(back));
  EXPECT_EQ(back, high);

  for (intptr_t p : {std::numeric_limits<intptr_t>::max(), std::numeric_limits<intptr_t>::min(),
                     intptr_t(-1), intptr_t(0)}) {
    n.XmlSetIntPtrValue(p);
    ASSERT_TRUE(n.XmlGetIntPtrValue(back)) << std::string(n.value.begin(), n.value.end());
    EXPECT_EQ(back, p);
  }
  // One more than the largest 64-bit signed value, so it is out of range at either pointer width.
  n.value = u"9223372036854775808";
  back = 5;
  EXPECT_FALSE(n.XmlGetIntPtrValue(back));
  EXPECT_EQ(back, 5);
}

TEST(XmlNode, DisposeKeepsTheNodeUsable) {
  xml_node parent;
  xml_node n(&parent, u"name", u"attrs", u"value");
  // Two levels, so that disposal has more than direct children to release.
  add(add(n, u"child"), u"grandchild");
  n.Dispose();
  EXPECT_TRUE(n.children.empty());
  EXPECT_EQ(n.name, u"name");
  EXPECT_EQ(n.attributes, u"attrs");
  EXPECT_EQ(n.value, u"value");
  EXPECT_EQ(n.parent, &parent);
  // Appending afterwards shows that the node still takes children and that the old ones do not
  // return.
  add(n, u"again");
  EXPECT_EQ(n.children.size(), 1u);
}

TEST(XmlNode, DeepChainIsReleasedWithoutRecursion) {
  auto root = std::make_unique<xml_node>();
  xml_node* tip = root.get();
  // Moves the tip down one level per step, giving a single chain of a million descendants.
  for (int i = 0; i < 1'000'000; ++i) tip = &add(*tip, u"n");
  root.reset();  // would overflow the stack if destruction recursed
  // Reaching this line is the test: a stack overflow would end the process, not fail a check.
  SUCCEED();
}

}  // namespace
