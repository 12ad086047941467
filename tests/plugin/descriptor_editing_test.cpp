/*
 * Checks how image descriptors in an XML tree are read and edited: finding a mask pointer,
 * rewriting the output's stride and location, and copying a clipped rectangle between two images.
 * The clip tables go through run_clip, which fills an input with a byte pattern and an output with
 * 0xEE, describes both as a record or as a tree, calls ClipImage and compares the output with the
 * rectangle stated in the case. Records and trees carry raw buffer addresses, so the images have
 * to stay alive and unmoved until the call returns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "plugin/image_filter.h"
#include "thinning/keys.h"
#include "support/records.h"

namespace {

using FilterSpace::filtersettings;
using FilterSpace::ImageFilterBase;
using FilterSpace::text;
using FilterSpace::xml_node;
namespace keys = FilterSpace::keys;

// The new node gets its parent pointer before it is handed over, and the parent owns it from then
// on. The returned reference serves for hanging further nodes below it.
xml_node& add(xml_node& parent, FilterSpace::text_view name, text value = u"") {
  return parent.XmlAppendChild(std::make_unique<xml_node>(&parent, text(name), u"", value));
}

// ---- GetMaskPtr ------------------------------------------------------------

TEST(GetMaskPtr, AbsentMaskIsNoError) {
  xml_node root;
  uint8_t dummy = 0;
  uint8_t* mask = &dummy;
  EXPECT_TRUE(ImageFilterBase::GetMaskPtr(&root, mask));
  EXPECT_EQ(mask, nullptr);
}

// A mask node without its data leaves null just as an absent mask does, so the return value alone
// tells the two cases apart.
TEST(GetMaskPtr, MaskWithoutDataFails) {
  xml_node root;
  add(root, keys::Mask);
  uint8_t dummy = 0;
  uint8_t* mask = &dummy;
  EXPECT_FALSE(ImageFilterBase::GetMaskPtr(&root, mask));
  EXPECT_EQ(mask, nullptr);
}

// Without a tree the call fails before it touches the output, so the caller's old pointer
// survives, unlike in the two cases above.
TEST(GetMaskPtr, NullTreeLeavesMaskAlone) {
  uint8_t dummy = 0;
  uint8_t* mask = &dummy;
  EXPECT_FALSE(ImageFilterBase::GetMaskPtr(nullptr, mask));
  EXPECT_EQ(mask, &dummy);
}

TEST(GetMaskPtr, ReadsAPointerWideLocation) {
  std::vector<uint8_t> buffer(4);
  xml_node root;
  xml_node& m = add(root, u"mask");  // any letter case
  add(m, keys::Data).XmlSetIntPtrValue(reinterpret_cast<intptr_t>(buffer.data()));
  uint8_t* mask = nullptr;
  EXPECT_TRUE(ImageFilterBase::GetMaskPtr(&root, mask));
  EXPECT_EQ(mask, buffer.data());
}

// ---- UpdateDestinationPointer ----------------------------------------------

TEST(UpdateDestinationPointer, RewritesStrideAndData) {
  xml_node root;
  xml_node& out = add(root, keys::OutputImage0);
  add(out, keys::Stride, u"8");
  add(out, keys::Data, u"0");
  // The shift binds before the or, giving 2^40 + 12345. Cut to 32 bits it would come back as
  // 12345, which the comparison below would catch.
  const intptr_t location = intptr_t(1) << 40 | 12345;  // needs more than 32 bits
  ImageFilterBase::UpdateDestinationPointer(&root, 16, location);
  EXPECT_EQ(out.XmlGetChildStringValueByName(keys::Stride), u"16");
  intptr_t back = 0;
  ASSERT_TRUE(out.XmlGetChildPtrValueByName(keys::Data, back));
  EXPECT_EQ(back, location);
}

TEST(UpdateDestinationPointer, WithoutDataOnlyTheStrideChanges) {
  xml_node root;
  xml_node& out = add(root, keys::OutputImage0);
  add(out, keys::Stride, u"8");
  ImageFilterBase::UpdateDestinationPointer(&root, 16, 99);
  EXPECT_EQ(out.XmlGetChildStringValueByName(keys::Stride), u"16");
  EXPECT_EQ(out.children.size(), 1u);
}

// Stride decides whether the update happens at all: without it an existing Data keeps its 5 and no
// Stride is added.
TEST(UpdateDestinationPointer, WithoutStrideNothingChanges) {
  xml_node root;
  xml_node& out = add(root, keys::OutputImage0);
  add(out, keys::Data, u"5");
  ImageFilterBase::UpdateDestinationPointer(&root, 16, 99);
  EXPECT_EQ(out.XmlGetChildStringValueByName(keys::Data), u"5");
  EXPECT_EQ(out.children.size(), 1u);
  ImageFilterBase::UpdateDestinationPointer(nullptr, 16, 99);  // no crash
  xml_node empty;
  ImageFilterBase::UpdateDestinationPointer(&empty, 16, 99);
  EXPECT_TRUE(empty.children.empty());
}

// ---- ClipImage -------------------------------------------------------------

// An image in a buffer of exactly height * stride bytes, so that AddressSanitizer
// catches any copy that reaches past it.
struct image {
  int32_t width, height, stride;
  std::vector<uint8_t> bytes;
  image(int32_t w, int32_t h, int32_t s, uint8_t fill) : width(w), height(h), stride(s) {
    bytes.assign(size_t(std::max(0, h * s)), fill);
  }
  static image patterned(int32_t w, int32_t h, int32_t s) {
    image img(w, h, s, 0);
    // The factor 7 is odd, so values repeat only after 256 bytes. The largest input here has 72
    // bytes and 0xEE would first appear at byte 107, so a byte taken from the wrong place, or
    // copied where none belongs, shows up.
    for (size_t i = 0; i < img.bytes.size(); ++i) img.bytes[i] = uint8_t(i * 7 + 1);
    return img;
  }
  // Images without bytes report null explicitly, because data() of an empty vector may return a
  // non-null pointer.
  uint8_t* data() { return bytes.empty() ? nullptr : bytes.data(); }
};

struct geometry {
  int32_t width, height, stride;
};

// The rectangle the copy must take, in pixels of the input image; w = 0
// for no copy at all.
struct rect {
  int32_t x, y, w, h;
};

struct clip_case {
  const char* what;
  geometry in, out;
  int32_t b;  // bytes per pixel
  // Start and size requested, in pixels. The start is clamped into the image without shortening
  // the size: from -3 a width of 4 still takes columns 0 to 3. A size of 0 means up to the edge,
  // so column 4 of 10 gives 6, and a negative size copies nothing.
  int32_t sx, sy, sw, sh;
  // Stated by hand, so the test does not repeat the clamping it checks.
  rect taken;
  // GoogleTest prints parameters with this operator; without it a failing case would show as raw
  // bytes.
  friend std::ostream& operator<<(std::ostream& os, const clip_case& c) { return os << c.what; }
};

// Every output byte must be the matching input byte inside the rectangle
// (placed at the top-left corner) and untouched elsewhere.
void expect_copied(const image& in, const image& out, int32_t b, rect r) {
  int differ = 0, fx = -1, fy = -1;
  // The inner loop runs over the stride, not the width, so padding bytes at the row end are
  // checked too.
  for (int32_t y = 0; y < out.height; ++y)
    for (int32_t x = 0; x < out.stride; ++x) {
      // x counts bytes while the rectangle counts pixels. With 3 bytes per pixel, an input stride
      // of 16 and the rectangle {1, 1, 3, 1}, output bytes 0 to 8 of row 0 are inside, and byte 0
      // must equal input byte 1 * 16 + 1 * 3 = 19.
      const bool inside = r.w > 0 && x < r.w * b && y < r.h;
      const uint8_t want =
          inside ? in.bytes[size_t((r.y + y) * in.stride + r.x * b + x)] : uint8_t(0xEE);
      if (out.bytes[size_t(y * out.stride + x)] != want && differ++ == 0) {
        fx = x;
        fy = y;
      }
    }
  EXPECT_EQ(differ, 0) << "bytes differ; first at byte (" << fx << ", " << fy << ")";
}

enum class variant { record, descriptor };

// Runs one case through the chosen overload. The record takes its size from the input, so for it
// the output geometry matters only through the buffer and stride.
void run_clip(variant v, const clip_case& c) {
  image in = image::patterned(c.in.width, c.in.height, c.in.stride);
  image out(c.out.width, c.out.height, c.out.stride, 0xEE);
  if (v == variant::record) {
    filtersettings f = testsupport::record_of(c.in.width, c.in.height)
                           .in(in.data(), c.in.stride)
                           .out(out.data(), c.out.stride)
                           .pixels(8 * c.b, 8 * c.b, c.b, c.b);
    ImageFilterBase::ClipImage(&f, c.sx, c.sy, c.sw, c.sh);
  } else {
    xml_node root;
    const auto describe = [&](FilterSpace::text_view key, image& img) {
      xml_node& d = add(root, key);
      d.XmlSetChildValueByName(keys::Width, img.width);
      d.XmlSetChildValueByName(keys::Height, img.height);
      d.XmlSetChildValueByName(keys::Stride, img.stride);
      d.XmlSetChildValueByName(keys::Packed, 1);
      d.XmlSetChildValueByName(keys::Interleaved, 1);
      d.XmlSetChildValueByName(keys::ChannelCount, c.b);
      d.XmlSetChildValueByName(keys::PixelSize, 8 * c.b);
      add(d, keys::Data).XmlSetIntPtrValue(reinterpret_cast<intptr_t>(img.data()));
    };
    describe(keys::InputImage0, in);
    describe(keys::OutputImage0, out);
    ImageFilterBase::ClipImage(&root, c.sx, c.sy, c.sw, c.sh);
  }
  expect_copied(in, out, c.b, c.taken);
}

// Both variants, on an input and an output of the same size (the only size
// the record knows). W = 10, H = 6.
const clip_case same_size[] = {
    {"whole image", {10, 6, 10}, {10, 6, 10}, 1, 0, 0, 0, 0, {0, 0, 10, 6}},
    {"inside", {10, 6, 12}, {10, 6, 11}, 1, 2, 1, 3, 2, {2, 1, 3, 2}},
    {"cut at the right edge", {10, 6, 10}, {10, 6, 10}, 1, 8, 0, 5, 3, {8, 0, 2, 3}},
    {"start beyond the right edge", {10, 6, 10}, {10, 6, 10}, 1, 12, 0, 5, 3, {9, 0, 1, 3}},
    {"negative start", {10, 6, 10}, {10, 6, 10}, 1, -3, -2, 4, 2, {0, 0, 4, 2}},
    {"start below the bottom", {10, 6, 10}, {10, 6, 10}, 1, 1, 9, 2, 2, {1, 5, 2, 1}},
    {"cut at the bottom", {10, 6, 10}, {10, 6, 10}, 1, 0, 4, 3, 5, {0, 4, 3, 2}},
    // These two used to copy a full W or H from a start above 0, past the edge.
    {"zero width from column 4", {10, 6, 10}, {10, 6, 10}, 1, 4, 1, 0, 2, {4, 1, 6, 2}},
    {"zero height from row 3", {10, 6, 10}, {10, 6, 10}, 1, 1, 3, 2, 0, {1, 3, 2, 3}},
    {"negative width copies nothing", {10, 6, 10}, {10, 6, 10}, 1, 0, 0, -2, 3, {0, 0, 0, 0}},
    {"negative height copies nothing", {10, 6, 10}, {10, 6, 10}, 1, 0, 0, 2, -3, {0, 0, 0, 0}},
    {"three bytes per pixel", {5, 3, 16}, {5, 3, 15}, 3, 1, 1, 3, 1, {1, 1, 3, 1}},
    {"three bytes per pixel, to the edges", {5, 3, 15}, {5, 3, 15}, 3, 2, 1, 0, 0,
     {2, 1, 3, 2}},
    {"zero width image", {0, 6, 4}, {0, 6, 4}, 1, 0, 0, 0, 0, {0, 0, 0, 0}},
    {"zero height image", {10, 0, 10}, {10, 0, 10}, 1, 0, 0, 0, 0, {0, 0, 0, 0}},
};

class ClipImageBoth : public testing::TestWithParam<std::tuple<variant, clip_case>> {};

TEST_P(ClipImageBoth, CopiesTheClippedRectangle) {
  run_clip(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

// Two variants times fifteen cases make thirty tests.
INSTANTIATE_TEST_SUITE_P(SameSize, ClipImageBoth,
                         testing::Combine(testing::Values(variant::record, variant::descriptor),
                                          testing::ValuesIn(same_size)));

// The descriptor variant on images of different sizes: the start is clamped
// into the input, the rectangle cut by both images.
const clip_case different_sizes[] = {
    {"output smaller", {10, 6, 10}, {4, 3, 4}, 1, 0, 0, 0, 0, {0, 0, 4, 3}},
    {"output smaller, start inside", {10, 6, 10}, {4, 3, 4}, 1, 5, 2, 0, 0, {5, 2, 4, 3}},
    // Used to read past the input, whose size was not looked at.
    {"input smaller", {4, 3, 4}, {10, 6, 10}, 1, 0, 0, 0, 0, {0, 0, 4, 3}},
    {"input smaller, start beyond it", {4, 3, 4}, {10, 6, 10}, 1, 7, 5, 3, 3, {3, 2, 1, 1}},
    {"output without pixels", {10, 6, 10}, {0, 0, 0}, 1, 0, 0, 0, 0, {0, 0, 0, 0}},
    {"stride narrower than the row", {10, 2, 6}, {10, 2, 10}, 1, 2, 0, 0, 0, {2, 0, 4, 2}},
};

class ClipImageDescriptor : public testing::TestWithParam<clip_case> {};

// The record is left out because it holds one size. An input of 4 x 3 asked for (7, 5) starts at
// (3, 2), where one pixel remains; an input row of 6 bytes read from column 2 yields 4 even though
// the width says 10.
TEST_P(ClipImageDescriptor, CopiesWithinBothImages) { run_clip(variant::descriptor, GetParam()); }

INSTANTIATE_TEST_SUITE_P(DifferentSizes, ClipImageDescriptor, testing::ValuesIn(different_sizes));

TEST(ClipImageRecord, OutputRowsBoundTheCopy) {
  // The record has one size; a narrower output stride cuts the rows.
  run_clip(variant::record, {"", {10, 4, 10}, {10, 4, 6}, 1, 0, 0, 0, 0, {0, 0, 6, 4}});
}

TEST(ClipImageRecord, GivesUpOnNullBuffersAndDifferentDepths) {
  image in = image::patterned(4, 2, 4), out(4, 2, 4, 0xEE);
  filtersettings f =
      testsupport::record_of(4, 2).in(in.data(), 4).out(out.data(), 4).pixels(8, 24, 1, 0);
  ImageFilterBase::ClipImage(&f, 0, 0, 0, 0);
  expect_copied(in, out, 1, {0, 0, 0, 0});
  // With the depths equal again, the null input is the sole reason left to copy nothing.
  f.OutPixelSize = 8;
  f.InData = nullptr;
  ImageFilterBase::ClipImage(&f, 0, 0, 0, 0);
  expect_copied(in, out, 1, {0, 0, 0, 0});
  // The cast picks the record overload, since a bare nullptr would fit the tree pointer as well.
  ImageFilterBase::ClipImage(static_cast<filtersettings*>(nullptr), 0, 0, 0, 0);
}

// Descriptor pairs that must copy nothing, and the one difference that does not matter.
class ClipImageDescriptorGuard : public testing::Test {
 protected:
  image in = image::patterned(4, 2, 4);
  image out{4, 2, 4, 0xEE};
  xml_node root;
  // Adds a complete descriptor and returns it, so that a test can spoil a single child and know
  // that this difference alone stops the copy.
  xml_node* descriptor(FilterSpace::text_view key, image& img, int32_t pixel_size) {
    xml_node& d = add(root, key);
    d.XmlSetChildValueByName(keys::Width, img.width);
    d.XmlSetChildValueByName(keys::Height, img.height);
    d.XmlSetChildValueByName(keys::Stride, img.stride);
    d.XmlSetChildValueByName(keys::Packed, 1);
    d.XmlSetChildValueByName(keys::Interleaved, 1);
    d.XmlSetChildValueByName(keys::ChannelCount, 1);
    d.XmlSetChildValueByName(keys::PixelSize, pixel_size);
    add(d, keys::Data).XmlSetIntPtrValue(reinterpret_cast<intptr_t>(img.data()));
    return &d;
  }
  void clip_and_expect(rect r) {
    ImageFilterBase::ClipImage(&root, 0, 0, 0, 0);
    expect_copied(in, out, 1, r);
  }
};

TEST_F(ClipImageDescriptorGuard, OneBitFormatCopiesNothing) {
  descriptor(keys::InputImage0, in, 1);
  descriptor(keys::OutputImage0, out, 1);
  clip_and_expect({0, 0, 0, 0});
}

TEST_F(ClipImageDescriptorGuard, DifferentPixelSizesCopyNothing) {
  descriptor(keys::InputImage0, in, 8);
  descriptor(keys::OutputImage0, out, 16);
  clip_and_expect({0, 0, 0, 0});
}

TEST_F(ClipImageDescriptorGuard, DifferentPackingCopiesNothing) {
  descriptor(keys::InputImage0, in, 8);
  descriptor(keys::OutputImage0, out, 8)->XmlSetChildValueByName(keys::Packed, 0);
  clip_and_expect({0, 0, 0, 0});
}

TEST_F(ClipImageDescriptorGuard, MissingKeyOrOutputCopiesNothing) {
  descriptor(keys::InputImage0, in, 8);
  clip_and_expect({0, 0, 0, 0});
  descriptor(keys::OutputImage0, out, 8)->XmlRemoveChildByName(keys::Stride);
  clip_and_expect({0, 0, 0, 0});
}

TEST_F(ClipImageDescriptorGuard, NullDataCopiesNothing) {
  descriptor(keys::InputImage0, in, 8)->XmlSetChildValueByName(keys::Data, u"0", false);
  descriptor(keys::OutputImage0, out, 8);
  clip_and_expect({0, 0, 0, 0});
}

// PixelSize is 8 on both sides, and that decides how many bytes move, so a channel count of 1
// against 3 leaves the full 4 x 2 copy in place.
TEST_F(ClipImageDescriptorGuard, DifferentChannelCountsStillCopy) {
  descriptor(keys::InputImage0, in, 8);
  descriptor(keys::OutputImage0, out, 8)->XmlSetChildValueByName(keys::ChannelCount, 3);
  clip_and_expect({0, 0, 4, 2});
}

}  // namespace
