// Image descriptors and the supported-formats tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/image_filter.h"
#include "support/plugin_loader.h"
#include "thinning/keys.h"

namespace FilterSpace {
namespace {

// Cuts each UTF-16 unit to a char, which is enough for the plain ASCII keys and values in failure
// messages; the comparisons themselves use the full text.
std::string narrow(text_view s) { return std::string(s.begin(), s.end()); }

// The eight keys GetOneImageSetting reads, in the order it reads them.
const text_view read_keys[] = {keys::Width,  keys::Height,      keys::Stride,
                               keys::Packed, keys::Interleaved, keys::ChannelCount,
                               keys::PixelSize, keys::Data};

// A descriptor holding `names[i]` = `values[i]`.
void fill(xml_node& d, const std::vector<text_view>& names, const std::vector<text_view>& values) {
  // Entries are appended without looking for an existing name, which lets a list hold the same key
  // twice. The values list must be at least as long as the names.
  for (size_t i = 0; i < names.size(); ++i) d.XmlAddTag(names[i]).value = text(values[i]);
}

// One value for each of read_keys, at the same index. A row of 13 one-bit pixels needs 2 bytes,
// hence the stride.
const std::vector<text_view> full_values = {u"13", u"7", u"2", u"1", u"1", u"1", u"1", u"4096"};

struct outputs {
  // Neither -9 nor the 77 below occurs in a descriptor here, so an output that still holds it was
  // not written.
  int32_t v[7] = {-9, -9, -9, -9, -9, -9, -9};
  uint8_t* data = reinterpret_cast<uint8_t*>(intptr_t(77));
  // Passes the outputs in the order of read_keys, so v[i] belongs to read_keys[i] and data to the
  // last key.
  int32_t read(xml_node* fs) {
    return ImageFilterBase::GetOneImageSetting(fs, v[0], v[1], v[2], v[3], v[4], v[5], v[6],
                                               data);
  }
};

TEST(GetOneImageSetting, NullNodeAnswers1AndWritesNothing) {
  outputs o;
  EXPECT_EQ(o.read(nullptr), 1);
  for (int32_t v : o.v) EXPECT_EQ(v, -9);
  EXPECT_EQ(reinterpret_cast<intptr_t>(o.data), 77);
}

TEST(GetOneImageSetting, CompleteDescriptorAnswers0) {
  xml_node d;
  fill(d, {std::begin(read_keys), std::end(read_keys)}, full_values);
  outputs o;
  EXPECT_EQ(o.read(&d), 0);
  const int32_t expected[7] = {13, 7, 2, 1, 1, 1, 1};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(o.v[i], expected[i]) << narrow(read_keys[i]);
  EXPECT_EQ(reinterpret_cast<intptr_t>(o.data), 4096);
}

// One key missing at a time: the code names it, the outputs before it are
// written and the others keep what they held.
TEST(GetOneImageSetting, MissingKeyCodesAndPartialWrites) {
  // Reading stops at the first missing key. Without Stride, index 2, the answer is 12, width and
  // height hold 13 and 7, and the rest stay at -9. Without Data it is 17, with all seven numbers
  // written and the location still 77.
  for (int missing = 0; missing < 8; ++missing) {
    SCOPED_TRACE(narrow(read_keys[missing]));
    xml_node d;
    for (int i = 0; i < 8; ++i)
      if (i != missing) d.XmlAddTag(read_keys[i]).value = text(full_values[i]);
    outputs o;
    EXPECT_EQ(o.read(&d), 10 + missing);
    const int32_t expected[7] = {13, 7, 2, 1, 1, 1, 1};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(o.v[i], i < missing ? expected[i] : -9) << i;
    EXPECT_EQ(reinterpret_cast<intptr_t>(o.data), 77);
  }
}

// Keys are found by name regardless of case and position; of two equal names the earlier counts,
// so Width is 13 and not 99; unrelated keys are skipped.
TEST(GetOneImageSetting, OrderCaseAndDuplicates) {
  struct row {
    const char* what;
    std::vector<text_view> names;
    std::vector<text_view> values;
  };
  const row rows[] = {
      {"reversed order",
       {keys::Data, keys::PixelSize, keys::ChannelCount, keys::Interleaved, keys::Packed,
        keys::Stride, keys::Height, keys::Width},
       {u"4096", u"1", u"1", u"1", u"1", u"2", u"7", u"13"}},
      {"capitals",
       {u"WIDTH", u"HEIGHT", u"STRIDE", u"PACKED", u"INTERLEAVED", u"CHANNELCOUNT",
        u"PIXELSIZE", u"DATA"},
       full_values},
      {"small letters",
       {u"width", u"height", u"stride", u"packed", u"interleaved", u"channelcount",
        u"pixelsize", u"data"},
       full_values},
      {"duplicates: the first wins",
       {keys::Width, keys::Width, keys::Height, keys::Stride, keys::Packed, keys::Interleaved,
        keys::ChannelCount, keys::PixelSize, keys::Data, keys::Data},
       {u"13", u"99", u"7", u"2", u"1", u"1", u"1", u"1", u"4096", u"8192"}},
      {"other keys around them",
       {keys::PinName, keys::Width, keys::Height, keys::Stride, keys::Packed, keys::Interleaved,
        keys::ChannelCount, keys::PixelSize, keys::Data, keys::ChannelsBitAllocation},
       {u"Input", u"13", u"7", u"2", u"1", u"1", u"1", u"1", u"4096", u""}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    xml_node d;
    fill(d, r.names, r.values);
    outputs o;
    ASSERT_EQ(o.read(&d), 0);
    const int32_t expected[7] = {13, 7, 2, 1, 1, 1, 1};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(o.v[i], expected[i]) << i;
    EXPECT_EQ(reinterpret_cast<intptr_t>(o.data), 4096);
  }
}

// Locations are pointer-wide: above 2^31 and negative ones come back intact.
TEST(GetOneImageSetting, DataIsReadAtPointerWidth) {
  std::vector<intptr_t> locations = {0, 1, -1, INT32_MIN, INT32_MAX, INTPTR_MIN, INTPTR_MAX};
  // These two need more than 31 value bits, so they are tried where a pointer has room for them.
  // 2^31 would turn negative if it passed through an int32_t.
  if (sizeof(intptr_t) > 4) {
    locations.push_back(intptr_t(1) << 31);
    locations.push_back(intptr_t(0x7f1234567890));
  }
  for (intptr_t location : locations) {
    SCOPED_TRACE(location);
    xml_node d;
    std::vector<text> values(std::begin(full_values), std::end(full_values));
    values[7] = format_int(location);
    for (int i = 0; i < 8; ++i) d.XmlAddTag(read_keys[i]).value = values[i];
    outputs o;
    ASSERT_EQ(o.read(&d), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(o.data), location);
  }
}

TEST(GetOneImageSetting, NonNumbersRaiseTheConversionError) {
  struct row {
    int key;
    text_view value;
  };
  // The first member is an index into read_keys. An empty PixelSize is present, so it raises the
  // error instead of giving the missing-key code 16, and 2147483648 for Height is one more than an
  // int32_t holds.
  const row rows[] = {{0, u"12px"}, {2, u"4.5"}, {6, u""}, {7, u"0x1000"}, {1, u"2147483648"}};
  for (const row& r : rows) {
    SCOPED_TRACE(narrow(read_keys[r.key]) + " = " + narrow(r.value));
    xml_node d;
    for (int i = 0; i < 8; ++i)
      d.XmlAddTag(read_keys[i]).value = text(i == r.key ? r.value : full_values[i]);
    outputs o;
    EXPECT_THROW(o.read(&d), conversion_error);
    // Data is converted last, so a bad number in an earlier key ends the call before it; when Data
    // itself is bad, the conversion throws before the output is assigned.
    EXPECT_EQ(reinterpret_cast<intptr_t>(o.data), 77);
  }
}

// PinName first, then the eight read_keys in their order, then ChannelsBitAllocation. The
// supported-formats tests rely on the last place, because the channel entry hangs below it.
const text_view descriptor_keys[] = {keys::PinName,      keys::Width,       keys::Height,
                                     keys::Stride,       keys::Packed,      keys::Interleaved,
                                     keys::ChannelCount, keys::PixelSize,   keys::Data,
                                     keys::ChannelsBitAllocation};

TEST(CreateImageSetting, WritesExactlyTheTenChildrenInOrder) {
  xml_node d(nullptr, u"OutputImage0", u"attrs", u"value");
  // Old children have to go, including the nested one and a Width that shares its name with a new
  // key; otherwise the count of ten or the order would be off.
  d.XmlAddTag(u"Stale").XmlAddTag(u"Grandchild");
  d.XmlAddTag(keys::Width).value = u"1";
  // The arguments follow descriptor_keys from PinName to Data. A negative height is written as it
  // stands, and 80 is the stride of 640 one-bit pixels; the empty tenth child takes no argument.
  ImageFilterBase::CreateImageSetting(&d, u"Output", 640, -480, 80, 1, 0, 1, 1,
                                      reinterpret_cast<uint8_t*>(intptr_t(123456)));
  EXPECT_EQ(d.name, u"OutputImage0");
  EXPECT_EQ(d.attributes, u"attrs");
  EXPECT_EQ(d.value, u"value");
  const text_view values[] = {u"Output", u"640", u"-480", u"80", u"1",
                              u"0",      u"1",   u"1",    u"123456", u""};
  ASSERT_EQ(d.children.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    const xml_node& c = *d.children[i];
    SCOPED_TRACE(narrow(descriptor_keys[i]));
    EXPECT_EQ(c.name, descriptor_keys[i]);
    EXPECT_EQ(c.value, values[i]);
    EXPECT_EQ(c.attributes, u"");
    EXPECT_EQ(c.parent, &d);
    EXPECT_TRUE(c.children.empty());
  }
}

TEST(CreateImageSetting, DataRoundTripsThroughGetOneImageSetting) {
  std::vector<intptr_t> locations = {0, intptr_t(1) << 30, -2, INTPTR_MIN, INTPTR_MAX};
  if (sizeof(intptr_t) > 4) locations.push_back(intptr_t(1) << 31);
  for (intptr_t location : locations) {
    SCOPED_TRACE(location);
    xml_node d;
    ImageFilterBase::CreateImageSetting(&d, u"Input", 1, 1, 1, 1, 1, 1, 1,
                                        reinterpret_cast<uint8_t*>(location));
    EXPECT_EQ(d.XmlGetChildStringValueByName(keys::Data), format_int(location));
    outputs o;
    ASSERT_EQ(o.read(&d), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(o.data), location);
  }
  // 2^31 is written as a positive number in a 64-bit build, not folded to 32 bits.
  if (sizeof(intptr_t) > 4) {
    xml_node d;
    ImageFilterBase::CreateImageSetting(&d, u"Input", 1, 1, 1, 1, 1, 1, 1,
                                        reinterpret_cast<uint8_t*>(intptr_t(1) << 31));
    EXPECT_EQ(d.XmlGetChildStringValueByName(keys::Data), u"2147483648");
  }
}

TEST(CreateImageSetting, NullNodeIsIgnored) {
  ImageFilterBase::CreateImageSetting(nullptr, u"Input", 1, 1, 1, 1, 1, 1, 1, nullptr);
  ImageFilterBase::SetChannelsBitAllocation(nullptr, 0, 1);
}

// The channel number becomes part of the child's name, so setting channel 2 twice changes one
// child from 8 to 4, while channel 10 gets a child of its own at the end.
TEST(SetChannelsBitAllocation, AddsThenOverwrites) {
  xml_node bits;
  ImageFilterBase::SetChannelsBitAllocation(&bits, 2, 8);
  ASSERT_EQ(bits.children.size(), 1u);
  EXPECT_EQ(bits.children[0]->name, u"Channel2");
  EXPECT_EQ(bits.children[0]->value, u"8");
  EXPECT_EQ(bits.children[0]->parent, &bits);
  ImageFilterBase::SetChannelsBitAllocation(&bits, 2, 4);
  ASSERT_EQ(bits.children.size(), 1u);
  EXPECT_EQ(bits.children[0]->value, u"4");
  ImageFilterBase::SetChannelsBitAllocation(&bits, 10, 1);
  ASSERT_EQ(bits.children.size(), 2u);
  EXPECT_EQ(bits.children[1]->name, u"Channel10");
}

// GetSupportedFormats as a host sees it, through the C boundary.
class SupportedFormats : public ::testing::Test {
 protected:
  // If an assertion fails here, GoogleTest skips the test body but still runs TearDown. The
  // release function is fetched before the buffer, so a buffer that was obtained can be given
  // back.
  void SetUp() override {
    auto get = plugin.filter<thinning_get_supported_formats_fn>(kGetSupportedFormats);
    ASSERT_NE(get, nullptr);
    release = plugin.release();
    ASSERT_NE(release, nullptr);
    buffer = reinterpret_cast<uint8_t*>(get());
    ASSERT_NE(buffer, nullptr);
  }
  void TearDown() override {
    // The plug-in allocated the buffer, so it goes back through the plug-in's own function.
    // TearDown runs before the plugin member is destroyed, while that pointer is still usable.
    if (buffer != nullptr) release(buffer);
  }
  testsupport::loaded_plugin plugin;
  thinning_release_array_fn release = nullptr;
  uint8_t* buffer = nullptr;
};

struct flat_node {
  int depth;
  text_view name;
  text_view value;
};

// Lists the tree without its root, parents before children: 2 counts plus 2 times (1 descriptor +
// 10 children + 1 channel) makes 26. The depth is what places Channel0 under the
// ChannelsBitAllocation entry just before it.
std::vector<flat_node> expected_formats() {
  std::vector<flat_node> list = {{1, keys::InputImageCount, u"1"},
                                 {1, keys::OutputImageCount, u"1"}};
  for (auto [descriptor, pin] : {std::pair{keys::InputImage0, keys::InputPin},
                                 std::pair{keys::OutputImage0, keys::OutputPin}}) {
    list.push_back({1, descriptor, u""});
    const text_view values[] = {pin, u"0", u"0", u"0", u"1", u"1", u"1", u"1", u"0", u""};
    for (int i = 0; i < 10; ++i) list.push_back({2, descriptor_keys[i], values[i]});
    list.push_back({3, u"Channel0", u"1"});
  }
  return list;
}

// Walks depth first and notes a node before its children, the order expected_formats uses. The
// pointers do not own the nodes, so the root has to outlive both lists.
void flatten(const xml_node& n, int depth, std::vector<const xml_node*>& out,
             std::vector<int>& depths) {
  out.push_back(&n);
  depths.push_back(depth);
  for (const auto& c : n.children) flatten(*c, depth + 1, out, depths);
}

TEST_F(SupportedFormats, BufferLengthAndSizeField) {
  int32_t size = 0;
  // The leading field leaves out its own four bytes: 982 for the tree, 986 for the buffer. Copying
  // the bytes avoids reading an int32_t through a byte pointer.
  std::memcpy(&size, buffer, 4);  // little-endian on every target
  EXPECT_EQ(size, 982);
  xml_node root(buffer);
  EXPECT_EQ(root.DangerousGetSize() + 4, 986);
  // Marshalling the rebuilt tree gives the same 986 bytes (and reads no
  // further into the plug-in's buffer than that).
  marshalled_ptr again(root.XML_Tree_Marshal());
  EXPECT_EQ(std::memcmp(again.get(), buffer, 986), 0);
}

TEST_F(SupportedFormats, TheTwentySevenNodesInOrder) {
  xml_node root(buffer);
  std::vector<const xml_node*> nodes;
  std::vector<int> depths;
  flatten(root, 0, nodes, depths);
  ASSERT_EQ(nodes.size(), 27u);
  EXPECT_EQ(root.name, u"");
  EXPECT_EQ(root.value, u"");
  EXPECT_EQ(root.attributes, u"");
  const std::vector<flat_node> expected = expected_formats();
  ASSERT_EQ(expected.size(), 26u);
  for (size_t i = 0; i < expected.size(); ++i) {
    const xml_node& n = *nodes[i + 1];
    SCOPED_TRACE("node " + std::to_string(i + 1) + " " + narrow(expected[i].name));
    EXPECT_EQ(depths[i + 1], expected[i].depth);
    EXPECT_EQ(n.name, expected[i].name);
    EXPECT_EQ(n.value, expected[i].value);
    EXPECT_EQ(n.attributes, u"");
  }
}

TEST_F(SupportedFormats, UsesOnlyKnownKeys) {
  xml_node root(buffer);
  std::vector<const xml_node*> nodes;
  std::vector<int> depths;
  flatten(root, 0, nodes, depths);
  for (size_t i = 1; i < nodes.size(); ++i) {
    const text& name = nodes[i]->name;
    bool known = std::find(keys::all.begin(), keys::all.end(), name) != keys::all.end();
    // At least one character must follow the prefix, because all_of accepts an empty range and the
    // bare prefix would otherwise pass.
    if (!known && name.size() > keys::ChannelPrefix.size() &&
        text_view(name).substr(0, keys::ChannelPrefix.size()) == keys::ChannelPrefix)
      known = std::all_of(name.begin() + keys::ChannelPrefix.size(), name.end(),
                          [](char16_t c) { return c >= u'0' && c <= u'9'; });
    EXPECT_TRUE(known) << narrow(name);
  }
}

TEST_F(SupportedFormats, EachCallGivesANewBuffer) {
  auto get = plugin.filter<thinning_get_supported_formats_fn>(kGetSupportedFormats);
  auto* second = reinterpret_cast<uint8_t*>(get());
  ASSERT_NE(second, nullptr);
  // The first buffer is still held, so the allocator cannot reuse its address; a match would mean
  // shared storage. This second one is released here, the first in TearDown.
  EXPECT_NE(second, buffer);
  EXPECT_EQ(std::memcmp(second, buffer, 986), 0);
  release(second);
}

TEST(SupportedFormatsApi, BuildsTheStatedTree) {
  // Calls the function directly instead of through the plug-in's exported entry, so marshalled_ptr
  // takes over the buffer rather than the release function.
  marshalled_ptr direct(reinterpret_cast<uint8_t*>(ImageFilter::GetSupportedFormats()));
  xml_node root(direct.get());
  xml_node expected;
  expected.XmlAddTag(keys::InputImageCount).value = u"1";
  expected.XmlAddTag(keys::OutputImageCount).value = u"1";
  for (auto [descriptor, pin] : {std::pair{keys::InputImage0, keys::InputPin},
                                 std::pair{keys::OutputImage0, keys::OutputPin}}) {
    xml_node& d = expected.XmlAddTag(descriptor);
    const text_view values[] = {pin, u"0", u"0", u"0", u"1", u"1", u"1", u"1", u"0", u""};
    for (int i = 0; i < 10; ++i) d.XmlAddTag(descriptor_keys[i]).value = text(values[i]);
    d.children.back()->XmlAddTag(u"Channel0").value = u"1";
  }
  EXPECT_TRUE(same_tree(root, expected));
}

}  // namespace
}  // namespace FilterSpace
