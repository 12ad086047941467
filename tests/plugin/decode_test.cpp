// Decoding a settings tree into the filtersettings record: a table of trees
// against the record's fields and the messages shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/image_filter.h"
#include "thinning/keys.h"
#include "ui/message.h"

namespace FilterSpace {
namespace {

// Gives UTF-8 for test names, traces and failure output, which take narrow strings.
std::string narrow(text_view s) { return FilterTemplate::to_utf8(s); }

template <typename T>
intptr_t loc(T* p) {
  return reinterpret_cast<intptr_t>(p);
}

// A location beyond 32 bits where pointers are wider; the largest one otherwise.
const intptr_t high_location =
    sizeof(intptr_t) > 4 ? intptr_t(0x7f00) << 32 | 0x10 : INTPTR_MAX - 7;

// The full tree every case starts from: distinct values everywhere, so that
// a field filled from the wrong key shows.
std::unique_ptr<xml_node> base_tree() {
  auto root = std::make_unique<xml_node>();
  // Values are paired with names by position, so they must follow the order of the names array and
  // be no more than eight.
  auto descriptor = [&](text_view name, text_view pin, std::vector<text_view> values) {
    xml_node& d = root->XmlAddTag(name);
    d.XmlAddTag(keys::PinName).value = text(pin);
    const text_view names[] = {keys::Width,        keys::Height,    keys::Stride,
                               keys::Packed,       keys::Interleaved, keys::ChannelCount,
                               keys::PixelSize,    keys::Data};
    for (size_t i = 0; i < values.size(); ++i) d.XmlAddTag(names[i]).value = text(values[i]);
    d.XmlAddTag(keys::ChannelsBitAllocation).XmlAddTag(u"Channel0").value = u"1";
  };
  // The locations are made-up numbers. The tests compare them and never read through them.
  descriptor(keys::InputImage0, keys::InputPin,
             {u"13", u"7", u"2", u"1", u"1", u"1", u"1", u"4096"});
  // The output's size, 99 x 98, differs from the input's 13 x 7, so a Width of 99 in the record
  // would show that the wrong descriptor was used.
  descriptor(keys::OutputImage0, keys::OutputPin,
             {u"99", u"98", u"4", u"0", u"0", u"3", u"8", u"8192"});
  root->XmlAddTag(keys::ProcessingSize).value = u"1000";
  root->XmlAddTag(keys::ProcessingPtr).value = u"1004";
  root->XmlAddTag(keys::NCoreEnabled).value = u"1";
  root->XmlAddTag(keys::NCoreKillSignal).value = u"1008";
  root->XmlAddTag(keys::NCoreExecutionSize).value = u"3";
  root->XmlAddTag(keys::FilteringIterationsLimit).value = u"5";
  // The mask's location sits in a Data child, one level deeper than the other root settings.
  root->XmlAddTag(keys::Mask).XmlAddTag(keys::Data).value = u"2000";
  return root;
}

// What base_tree() must decode to; change the two together. TaskIndex, PendingPixels,
// ChangeCounters and SubPass have no key in the tree, so they stay at their defaults here and the
// comparison checks that decoding leaves them there.
filtersettings base_record() {
  filtersettings f;
  f.Width = 13;
  f.Height = 7;
  f.InStride = 2;
  f.OutStride = 4;
  f.InChannelCount = 1;
  f.OutChannelCount = 3;
  f.InPixelSize = 1;
  f.OutPixelSize = 8;
  f.Mask = 2000;
  f.InData = reinterpret_cast<uint8_t*>(intptr_t(4096));
  f.OutData = reinterpret_cast<uint8_t*>(intptr_t(8192));
  f.ProcessingPtr = reinterpret_cast<int32_t*>(intptr_t(1004));
  f.ProcessingSize = reinterpret_cast<int32_t*>(intptr_t(1000));
  f.NCoreEnabled = 1;
  f.KillSignal = reinterpret_cast<int32_t*>(intptr_t(1008));
  f.ExecutionSize = 3;
  f.IterationsLimit = 5;
  return f;
}

// Every one of the 21 fields that differs, as "name: got X, want Y".
std::string differences(const filtersettings& got, const filtersettings& want) {
  std::ostringstream out;
  // Both sides are widened to intptr_t so that numbers and pointers share one comparison. Equal
  // fields write nothing, so matching records give an empty string, and one failure names every
  // wrong field. A field missing from the list below goes unchecked.
  auto field = [&](const char* name, intptr_t g, intptr_t w) {
    if (g != w) out << name << ": got " << g << ", want " << w << "; ";
  };
  field("Width", got.Width, want.Width);
  field("Height", got.Height, want.Height);
  field("InStride", got.InStride, want.InStride);
  field("OutStride", got.OutStride, want.OutStride);
  field("InChannelCount", got.InChannelCount, want.InChannelCount);
  field("OutChannelCount", got.OutChannelCount, want.OutChannelCount);
  field("InPixelSize", got.InPixelSize, want.InPixelSize);
  field("OutPixelSize", got.OutPixelSize, want.OutPixelSize);
  field("Mask", got.Mask, want.Mask);
  field("InData", loc(got.InData), loc(want.InData));
  field("OutData", loc(got.OutData), loc(want.OutData));
  field("ProcessingPtr", loc(got.ProcessingPtr), loc(want.ProcessingPtr));
  field("ProcessingSize", loc(got.ProcessingSize), loc(want.ProcessingSize));
  field("NCoreEnabled", got.NCoreEnabled, want.NCoreEnabled);
  field("KillSignal", loc(got.KillSignal), loc(want.KillSignal));
  field("ExecutionSize", got.ExecutionSize, want.ExecutionSize);
  field("TaskIndex", got.TaskIndex, want.TaskIndex);
  field("PendingPixels", got.PendingPixels, want.PendingPixels);
  field("IterationsLimit", got.IterationsLimit, want.IterationsLimit);
  field("ChangeCounters", loc(got.ChangeCounters), loc(want.ChangeCounters));
  field("SubPass", got.SubPass, want.SubPass);
  return out.str();
}

// --- Tree edits --------------------------------------------------------------

using path = std::vector<text_view>;
using edit = std::function<void(xml_node&)>;

// Follows the names down from the root; an empty path gives the root itself. XmlGetChildByName
// moves n to the child it finds. A missing step throws, so a case with a wrong path fails instead
// of testing an unedited tree.
xml_node& at(xml_node& root, const path& p) {
  xml_node* n = &root;
  for (text_view name : p) {
    if (!n->XmlGetChildByName(n, name)) throw std::logic_error("no " + narrow(name));
  }
  return *n;
}

// The edit runs long after this function has returned, so it captures by copy. The names are still
// only views: pass the keys constants, not temporary strings.
edit remove(path parent, text_view name) {
  return [=](xml_node& root) { at(root, parent).XmlRemoveChildByName(name); };
}
// Overwrites the value of a node that must already exist, otherwise at() throws.
edit set(path p, text value) {
  return [=](xml_node& root) { at(root, p).value = value; };
}
// Adds a child even if the parent has one of that name, which is how the duplicate cases are made.
edit append(path parent, text_view name, text value) {
  return [=](xml_node& root) { at(root, parent).XmlAddTag(name).value = value; };
}
// Runs a first, so b sees the tree as a left it.
edit both(edit a, edit b) {
  return [=](xml_node& root) {
    a(root);
    b(root);
  };
}

// Visits a node before its children, and starts the loop only after f has returned. That lets f
// reorder the node's own children, as the other_order cases do, without upsetting the iteration.
void each_node(xml_node& n, const std::function<void(xml_node&)>& f) {
  f(n);
  for (auto& c : n.children) each_node(*c, f);
}

// --- The table -----------------------------------------------------------------

struct decode_case {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  edit change;  // applied to the base tree; null: the base tree
  // Passed on as the decoder's second argument; it also decides the True or False at the end of an
  // expected message.
  bool creating;
  bool decodes;  // false: a null record
  std::u16string message;  // the one message expected, "" for none
  std::function<void(filtersettings&)> want;  // applied to the base record
};

// The number is a digit character, not an integer: failure('0', false) gives "XmlToMyStruct - 0 -
// False". The cases expect 0 for a key missing from the input descriptor, 1 for no output
// descriptor while running, and 2 for a key missing from the output descriptor.
std::u16string failure(char number, bool creating) {
  std::u16string m = u"XmlToMyStruct - ";
  m += char16_t(number);
  m += u" - ";
  m += creating ? u"True" : u"False";
  return m;
}

std::vector<decode_case> cases() {
  std::vector<decode_case> t;
  const text_view descriptor_keys[] = {keys::Width,        keys::Height,    keys::Stride,
                                       keys::Packed,       keys::Interleaved, keys::ChannelCount,
                                       keys::PixelSize,    keys::Data};
  // Cases in this loop end the same way in both modes, 22 for each mode. Those that depend on the
  // mode, or are tried in one mode only, follow after it.
  for (bool creating : {false, true}) {
    const std::string mode = creating ? "_creating" : "_running";
    t.push_back({"full_tree" + mode, nullptr, creating, true, u"", nullptr});
    // A missing input descriptor fails silently, while an input descriptor that lacks a key shows
    // message 0.
    t.push_back({"no_input_descriptor" + mode, remove({}, keys::InputImage0), creating, false,
                 u"", nullptr});
    // Descriptor keys missing one at a time.
    for (text_view key : descriptor_keys) {
      t.push_back({"input_without_" + narrow(key) + mode, remove({keys::InputImage0}, key),
                   creating, false, failure('0', creating), nullptr});
      // An output descriptor that is present must be complete even when creating, although leaving
      // it out altogether is allowed there. That includes Width and Height, whose values are then
      // dropped.
      t.push_back({"output_without_" + narrow(key) + mode, remove({keys::OutputImage0}, key),
                   creating, false, failure('2', creating), nullptr});
    }
    // Keys the decoder does not read.
    t.push_back({"without_pin_names_and_channels" + mode,
                 both(remove({keys::InputImage0}, keys::PinName),
                      remove({keys::OutputImage0}, keys::ChannelsBitAllocation)),
                 creating, true, u"", nullptr});
    // Reversing the children at every level shows that keys are found by name and not by position.
    // The base tree has no duplicates, so the first match stays the same node.
    t.push_back({"other_order" + mode,
                 [](xml_node& root) {
                   each_node(root, [](xml_node& n) {
                     std::reverse(n.children.begin(), n.children.end());
                   });
                 },
                 creating, true, u"", nullptr});
    // Only names change, never values, and only the letters a to z: 'b' - 'a' + 'A' is 'B'. The
    // same record must come out, so key matching ignores case.
    t.push_back({"capitals" + mode,
                 [](xml_node& root) {
                   each_node(root, [](xml_node& n) {
                     for (auto& c : n.name)
                       if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
                   });
                 },
                 creating, true, u"", nullptr});
    t.push_back({"small_letters" + mode,
                 [](xml_node& root) {
                   each_node(root, [](xml_node& n) {
                     for (auto& c : n.name)
                       if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
                   });
                 },
                 creating, true, u"", nullptr});
  }

  // The output descriptor's absence depends on the mode.
  t.push_back({"no_output_descriptor_running", remove({}, keys::OutputImage0), false, false,
               failure('1', false), nullptr});
  // When creating, the output fields are taken from the input: OutStride becomes 2 instead of 4,
  // OutChannelCount 1 instead of 3, OutPixelSize 1 instead of 8, and OutData 4096 instead of 8192.
  t.push_back({"no_output_descriptor_creating", remove({}, keys::OutputImage0), true, true, u"",
               [](filtersettings& f) {
                 f.OutStride = f.InStride;
                 f.OutChannelCount = f.InChannelCount;
                 f.OutPixelSize = f.InPixelSize;
                 f.OutData = f.InData;
               }});
  // With no output descriptor the input's own lacks still say "0".
  t.push_back({"no_output_and_input_without_Data_creating",
               both(remove({}, keys::OutputImage0), remove({keys::InputImage0}, keys::Data)), true,
               false, failure('0', true), nullptr});

  // Duplicates: the first match wins, at every level.
  t.push_back({"second_input_descriptor_ignored",
               [](xml_node& root) {
                 // The extra descriptor holds ones and a null location, so using it by mistake
                 // would show in the record.
                 xml_node& d = root.XmlAddTag(keys::InputImage0);
                 ImageFilterBase::CreateImageSetting(&d, keys::InputPin, 1, 1, 1, 1, 1, 1, 1,
                                                     nullptr);
               },
               false, true, u"", nullptr});
  // Width must stay 13 and ProcessingPtr 1004; the later 55 and 77 are never used.
  t.push_back({"second_width_and_processing_ptr_ignored",
               both(append({keys::InputImage0}, keys::Width, u"55"),
                    append({}, keys::ProcessingPtr, u"77")),
               false, true, u"", nullptr});
  t.push_back({"first_mask_without_data_wins",
               [](xml_node& root) {
                 // Inserted at the front by hand, because an added tag would come after the
                 // existing Mask. The search stops at this first one, which has no Data, and does
                 // not go on to the second with its 2000, so Mask is 0.
                 root.children.insert(root.children.begin(),
                                      std::make_unique<xml_node>(&root, text(keys::Mask),
                                                                 text(), text()));
               },
               false, true, u"", [](filtersettings& f) { f.Mask = 0; }});

  // The output's own size is read and dropped: the record's size is the input's.
  t.push_back({"output_size_ignored",
               both(set({keys::OutputImage0, keys::Width}, u"1"),
                    set({keys::OutputImage0, keys::Height}, u"-1")),
               false, true, u"", nullptr});

  // Mask.
  t.push_back({"mask_without_data", remove({keys::Mask}, keys::Data), false, true, u"",
               [](filtersettings& f) { f.Mask = 0; }});
  // No mask at all gives the same 0 as a mask without Data, and neither shows a message.
  t.push_back({"mask_absent", remove({}, keys::Mask), false, true, u"",
               [](filtersettings& f) { f.Mask = 0; }});
  // With 64-bit pointers this value does not fit in 32 bits, so a mask location cut to an int
  // would show.
  t.push_back({"mask_high_location", set({keys::Mask, keys::Data}, format_int(high_location)),
               false, true, u"", [](filtersettings& f) { f.Mask = high_location; }});
  // The sign must survive widening: the record holds -2147483648, not 2147483648.
  t.push_back({"mask_negative_location", set({keys::Mask, keys::Data}, u"-2147483648"), false,
               true, u"", [](filtersettings& f) { f.Mask = INT32_MIN; }});

  // Root keys absent one at a time take their defaults.
  t.push_back({"without_Processing_Size", remove({}, keys::ProcessingSize), false, true, u"",
               [](filtersettings& f) { f.ProcessingSize = nullptr; }});
  t.push_back({"without_Processing_Ptr", remove({}, keys::ProcessingPtr), false, true, u"",
               [](filtersettings& f) { f.ProcessingPtr = nullptr; }});
  t.push_back({"without_nCore_Enabled", remove({}, keys::NCoreEnabled), false, true, u"",
               [](filtersettings& f) { f.NCoreEnabled = 0; }});
  t.push_back({"without_nCore_KillSignal", remove({}, keys::NCoreKillSignal), false, true, u"",
               [](filtersettings& f) { f.KillSignal = nullptr; }});
  // The one root key whose default is not zero or null: a missing execution size counts as 1.
  t.push_back({"without_nCore_ExecutionSize", remove({}, keys::NCoreExecutionSize), false, true,
               u"", [](filtersettings& f) { f.ExecutionSize = 1; }});
  t.push_back({"without_FilteringIterationsLimit", remove({}, keys::FilteringIterationsLimit),
               false, true, u"", [](filtersettings& f) { f.IterationsLimit = 0; }});
  // Removes all seven at once, to show that each default holds without help from the other keys.
  t.push_back({"without_any_root_key",
               [](xml_node& root) {
                 for (text_view k : {keys::ProcessingSize, keys::ProcessingPtr,
                                     keys::NCoreEnabled, keys::NCoreKillSignal,
                                     keys::NCoreExecutionSize, keys::FilteringIterationsLimit,
                                     keys::Mask})
                   root.XmlRemoveChildByName(k);
               },
               false, true, u"", [](filtersettings& f) {
                 f.ProcessingSize = f.ProcessingPtr = f.KillSignal = nullptr;
                 f.NCoreEnabled = 0;
                 f.ExecutionSize = 1;
                 f.IterationsLimit = 0;
                 f.Mask = 0;
               }});

  // Locations are pointer-wide: beyond 2^31, and negative.
  t.push_back({"high_locations",
               [](xml_node& root) {
                 // Covers the five pointer fields of the record. Mask, which is kept as an
                 // integer, has its own case above.
                 for (path p : {path{keys::InputImage0, keys::Data},
                                path{keys::OutputImage0, keys::Data}, path{keys::ProcessingSize},
                                path{keys::ProcessingPtr}, path{keys::NCoreKillSignal}})
                   at(root, p).value = format_int(high_location);
               },
               false, true, u"", [](filtersettings& f) {
                 f.InData = f.OutData = reinterpret_cast<uint8_t*>(high_location);
                 f.ProcessingSize = f.ProcessingPtr = f.KillSignal =
                     reinterpret_cast<int32_t*>(high_location);
               }});
  t.push_back({"negative_locations",
               both(set({keys::InputImage0, keys::Data}, u"-2147483648"),
                    set({keys::ProcessingPtr}, u"-4")),
               false, true, u"", [](filtersettings& f) {
                 // INT32_MIN is widened to intptr_t before the pointer cast, so the sign fills the
                 // upper half of a wider pointer, as it must when the decoder reads the text.
                 f.InData = reinterpret_cast<uint8_t*>(intptr_t(INT32_MIN));
                 f.ProcessingPtr = reinterpret_cast<int32_t*>(intptr_t(-4));
               }});

  // The record validates nothing: bad geometry reaches later stages as it came.
  t.push_back({"zero_and_negative_geometry",
               [](xml_node& root) {
                 at(root, {keys::InputImage0, keys::Width}).value = u"0";
                 at(root, {keys::InputImage0, keys::Height}).value = u"-5";
                 at(root, {keys::InputImage0, keys::Stride}).value = u"-1";
                 at(root, {keys::OutputImage0, keys::Stride}).value = u"0";
                 // A negative size is kept as it is; the default of 1 replaces a missing key only,
                 // not a low value.
                 at(root, {keys::NCoreExecutionSize}).value = u"-2";
                 at(root, {keys::FilteringIterationsLimit}).value = u"-1";
               },
               false, true, u"", [](filtersettings& f) {
                 f.Width = 0;
                 f.Height = -5;
                 f.InStride = -1;
                 f.OutStride = 0;
                 f.ExecutionSize = -2;
                 f.IterationsLimit = -1;
               }});
  // The texts still read as 13 and 5, so the base record is expected unchanged. Leading zeros do
  // not switch to octal, where 0013 would be 11.
  t.push_back({"white_space_and_signs",
               both(set({keys::InputImage0, keys::Width}, u" +0013\t"),
                    set({keys::FilteringIterationsLimit}, u"\n5 ")),
               false, true, u"", nullptr});
  return t;
}

// While guard lives, messages shown by the decoder land in the sink, where the test can read them.
// guard refers to messages, so messages must be declared first: members are built in order and
// destroyed in reverse.
class Decode : public ::testing::TestWithParam<decode_case> {
 protected:
  FilterTemplate::recording_message_sink messages;
  FilterTemplate::scoped_message_sink guard{messages};
};

// Runs one row of the table: edit a fresh tree, decode it, then compare the record and the
// messages with what the row expects.
TEST_P(Decode, RecordAndMessages) {
  const decode_case& c = GetParam();
  // Built anew for each case, so no edit carries over to another.
  auto root = base_tree();
  if (c.change) c.change(*root);
  // The caller owns the returned record, and unique_ptr frees it even when an ASSERT below leaves
  // early.
  std::unique_ptr<filtersettings> f(ImageFilter::XmlToMyStruct(root.get(), c.creating));
  if (c.decodes) {
    ASSERT_NE(f, nullptr);
    // A row states only how its record departs from the base one; without a want function the base
    // record itself is expected.
    filtersettings want = base_record();
    if (c.want) c.want(want);
    EXPECT_EQ(differences(*f, want), "");
  } else {
    EXPECT_EQ(f, nullptr);
  }
  const std::vector<std::u16string> shown = messages.shown();
  if (c.message.empty()) {
    // The text after << is evaluated only when the check fails, that is when shown has an entry,
    // so front() is never called on an empty vector.
    EXPECT_TRUE(shown.empty()) << narrow(shown.front());
  } else {
    // Exactly one message is allowed, and stopping here keeps shown[0] from being read when there
    // is none.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], c.message) << narrow(shown[0]);
  }
}

// The lambda puts the row's name in place of a running number, as in
// Trees/Decode.RecordAndMessages/full_tree_running.
INSTANTIATE_TEST_SUITE_P(Trees, Decode, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// A null root ends like a tree without an input descriptor, in both modes: a null record and
// nothing shown.
TEST(DecodeNull, NullRootIsAFailedDecodeWithoutMessage) {
  FilterTemplate::recording_message_sink messages;
  FilterTemplate::scoped_message_sink guard(messages);
  EXPECT_EQ(ImageFilter::XmlToMyStruct(nullptr, false), nullptr);
  EXPECT_EQ(ImageFilter::XmlToMyStruct(nullptr, true), nullptr);
  EXPECT_TRUE(messages.shown().empty());
}

// A value that is no whole number raises the conversion error out of the C++
// API, shows nothing, and leaks no record (the sanitizer run checks that).
TEST(DecodeConversion, NonNumbersRaiseTheConversionError) {
  // The path must exist in the base tree, since at() throws otherwise. out_of_range tells which of
  // the two conversion errors is due.
  struct row {
    path where;
    text value;
    bool out_of_range;
  };
  // The last three are well-formed numbers that are too large or too small. 2147483648 and
  // -2147483649 lie one step outside the 32-bit range, and the twenty nines exceed even a 64-bit
  // location. The others fail on their form, the empty text included.
  const row rows[] = {
      {{keys::InputImage0, keys::Width}, u"12px", false},
      {{keys::ProcessingPtr}, u"0x1000", false},
      {{keys::InputImage0, keys::Packed}, u"yes", false},  // read and dropped, still a number
      {{keys::OutputImage0, keys::Data}, u"", false},
      {{keys::OutputImage0, keys::Height}, u"4.5", false},
      {{keys::Mask, keys::Data}, u"0x10", false},
      {{keys::NCoreEnabled}, u"true", false},
      {{keys::NCoreKillSignal}, u"99999999999999999999", true},
      {{keys::NCoreExecutionSize}, u"2147483648", true},
      {{keys::FilteringIterationsLimit}, u"-2147483649", true},
  };
  for (const row& r : rows) {
    // Ten rows in two modes make 20 decodes, each with its own tree and its own message sink.
    for (bool creating : {false, true}) {
      SCOPED_TRACE(narrow(r.where.back()) + " = \"" + narrow(r.value) + "\"" +
                   (creating ? " creating" : " running"));
      FilterTemplate::recording_message_sink messages;
      FilterTemplate::scoped_message_sink guard(messages);
      auto root = base_tree();
      at(*root, r.where).value = r.value;
      try {
        // The call should throw before delete has anything to do. If it returns a record after
        // all, delete frees it, so the only thing reported is the missing error.
        delete ImageFilter::XmlToMyStruct(root.get(), creating);
        ADD_FAILURE() << "no conversion error";
      } catch (const out_of_range_error&) {
        EXPECT_TRUE(r.out_of_range);
      } catch (const not_a_number_error&) {
        EXPECT_FALSE(r.out_of_range);
      }
      EXPECT_TRUE(messages.shown().empty());
    }
  }
}

// Locations wider than 32 bits are refused where the build's pointers are 32 bits.
TEST(DecodeConversion, LocationBeyondPointerWidthIsOutOfRange) {
  auto root = base_tree();
  // One more than the largest pointer-wide signed integer: 2^63 with 64-bit pointers, 2^31 with
  // 32-bit ones.
  at(*root, {keys::ProcessingSize}).value = sizeof(intptr_t) > 4 ? u"9223372036854775808"
                                                                  : u"2147483648";
  EXPECT_THROW(delete ImageFilter::XmlToMyStruct(root.get(), false), out_of_range_error);
}

}  // namespace
}  // namespace FilterSpace
