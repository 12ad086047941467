// CreateFilterSettings on host trees, through the C++ API and through the
// loaded plug-in's C boundary; the returned tree is checked node by node.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/image_filter.h"
#include "support/host_tree.h"
#include "support/plugin_loader.h"
#include "thinning/keys.h"
#include "ui/message.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature and GCC through the macro tested below. The #if is nested
// because a compiler without __has_feature could not parse the call on a single line.
#define THINNING_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define THINNING_TEST_ASAN 1
#endif

namespace FilterSpace {
namespace {

using testsupport::boundary;
using lines = std::vector<std::string>;

// ASCII as it is, anything else as \u{...}, so no code unit is lost.
std::string narrow(text_view s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%04X}", unsigned(c));
      out += buf;
    }
  }
  return out;
}
// Widens each char to one code unit without decoding, so it is right for ASCII only.
text wide(std::string_view s) { return text(s.begin(), s.end()); }
std::string location(const void* p) { return std::to_string(reinterpret_cast<intptr_t>(p)); }

// One line per node, depth first: "path = \"value\"" and " [attributes]" if any.
void flatten(const xml_node& n, const std::string& path, lines& out) {
  for (const auto& c : n.children) {
    // An empty path marks the root's own children, whose lines then start without a slash.
    // Children are visited in stored order, so a node that moved shows up as a difference just as
    // a changed value does.
    const std::string p = path.empty() ? narrow(c->name) : path + "/" + narrow(c->name);
    std::string line = p + " = \"" + narrow(c->value) + "\"";
    if (!c->attributes.empty()) line += " [" + narrow(c->attributes) + "]";
    out.push_back(line);
    flatten(*c, p, out);
  }
}

// The root's line always carries its brackets, even around empty attributes, which is why the
// expected lists open with (root) = "" []. The root's name is not part of the text.
lines flatten(const xml_node& root) {
  lines out{"(root) = \"" + narrow(root.value) + "\" [" + narrow(root.attributes) + "]"};
  flatten(root, "", out);
  return out;
}

// The node-by-node difference, or "" when there is none.
std::string difference(const lines& actual, const lines& expected) {
  // The common part is compared first, so a node missing from the middle is reported as a mismatch
  // at its index. The sizes matter only when one list is the start of the other, and then index n
  // exists in the longer one.
  const size_t n = std::min(actual.size(), expected.size());
  for (size_t i = 0; i < n; ++i)
    if (actual[i] != expected[i])
      return "node " + std::to_string(i) + ": got " + actual[i] + ", want " + expected[i];
  if (actual.size() != expected.size())
    return std::to_string(actual.size()) + " nodes, want " + std::to_string(expected.size()) +
           (actual.size() > n ? "; first extra: " + actual[n] : "; first missing: " + expected[n]);
  return "";
}

// A descriptor as the host writes it and as CreateImageSetting writes it.
lines descriptor(const std::string& name, const std::string& pin, int32_t w, int32_t h, int32_t s,
                 const std::string& data) {
  // The order counts, because lists are compared by position. The names are spelled out here while
  // the trees are built from keys:: constants, so a changed constant fails the comparison.
  return {name + " = \"\"",
          name + "/PinName = \"" + pin + "\"",
          name + "/Width = \"" + std::to_string(w) + "\"",
          name + "/Height = \"" + std::to_string(h) + "\"",
          name + "/Stride = \"" + std::to_string(s) + "\"",
          name + "/Packed = \"1\"",
          name + "/Interleaved = \"1\"",
          name + "/ChannelCount = \"1\"",
          name + "/PixelSize = \"1\"",
          name + "/Data = \"" + data + "\"",
          name + "/ChannelsBitAllocation = \"\"",
          name + "/ChannelsBitAllocation/Channel0 = \"1\""};
}

// The descriptor of a new output buffer; "{q}" stands for its location.
lines new_output(int32_t w, int32_t h, int32_t s) {
  // The location is known only after the call, so the test puts it in for "{q}" later. ColorMap
  // comes last and belongs to newly made outputs only; a copied input descriptor has none.
  lines d = descriptor("OutputImage0", "Output", w, h, s, "{q}");
  d.push_back("OutputImage0/ChannelsBitAllocation/ColorMap = \"AAAAAP///wA=\"");
  return d;
}

// Appends to a copy of the left side. An expected list must therefore start with a lines value;
// whatever follows, list or single string, lands at its end in reading order.
lines operator+(lines a, const lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
lines operator+(lines a, const std::string& b) {
  a.push_back(b);
  return a;
}

// Some cases claim far larger images than these eight bytes, up to 65536 x 65536, so the call
// under test may pass the location on but must not read the pixels.
uint8_t input_pixels[8];
uint8_t host_output_pixels[8];
// Initialisation runs from top to bottom within a source file, so p and r must stay above the
// constants further down that build their text from them.
const std::string p = location(input_pixels);
const std::string r = location(host_output_pixels);

testsupport::host_image image(int32_t w, int32_t h, int32_t s, const void* data) {
  return {w, h, s, static_cast<const uint8_t*>(data)};
}

// The order of these calls is the order of the children in the tree, and the expected lists depend
// on it.
void add(xml_node& root, std::u16string_view key, std::string_view value) {
  root.XmlAddTag(key).value = wide(value);
}

// The defaults describe 2 rows of 4 bytes, exactly the eight bytes of input_pixels.
void add_input(xml_node& root, int32_t w = 8, int32_t h = 2, int32_t s = 4) {
  testsupport::add_descriptor(root, keys::InputImage0, keys::InputPin,
                              image(w, h, s, input_pixels));
}

// The location is left to the caller because the outcome turns on it when Run_Local is 0: a host
// buffer is kept, while null or the input's own buffer is replaced.
void add_output(xml_node& root, const void* data, int32_t w = 8, int32_t h = 2, int32_t s = 4) {
  testsupport::add_descriptor(root, keys::OutputImage0, keys::OutputPin, image(w, h, s, data));
}

// A child a host may add for its own use, with attributes and a child.
void add_host_note(xml_node& root) {
  xml_node& n = root.XmlAddTag(u"HostNote");
  n.attributes = u"kind=\"memo\"";
  n.value = u"kept";
  // The letters á and í fit in one byte, ű (U+0171) and ő (U+0151) do not, so losing the upper
  // half of a code unit would be noticed.
  n.XmlAddTag(u"Line").value = u"árvíztűrő";
}
const lines host_note = {"HostNote = \"kept\" [kind=\"memo\"]",
                         "HostNote/Line = \"\\u{00E1}rv\\u{00ED}zt\\u{0171}r\\u{0151}\""};

const lines input_descriptor = descriptor("InputImage0", "Input", 8, 2, 4, p);
// The copy of the input under the other name: its pin name and "Data" included.
const lines input_copy = descriptor("OutputImage0", "Input", 8, 2, 4, p);
const lines host_output = descriptor("OutputImage0", "Output", 8, 2, 4, r);

struct creation_case {
  const char* name;
  std::function<void(xml_node&)> tree;
  lines expected;         // empty: the answer is 0
  // This is Height x Stride, without Width: 12 x 3 pixels at stride 2 need 3 x 2 = 6 bytes. A case
  // with "{q}" in its expected lines must set it, since only a positive value makes the test look
  // up the new location.
  int64_t new_bytes = 0;  // size of the new output buffer "{q}", if any
};
// GoogleTest picks this overload up when it prints a parameter; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const creation_case& c, std::ostream* os) { *os << c.name; }

std::vector<creation_case> cases() {
  return {
      {"NoRunLocalCopiesTheInput", [](xml_node& t) { add_input(t); },
       lines{"(root) = \"\" []"} + input_descriptor + input_copy +
           "FilteringIterationsLimit = \"0\""},
      {"HostChildrenKeepTheirPlaces",
       [](xml_node& t) {
         add_host_note(t);
         // No cell lives at 4096, so the call has to carry this text over without following it as
         // a pointer.
         add(t, keys::ProcessingPtr, "4096");
         add_input(t);
         xml_node& mask = t.XmlAddTag(keys::Mask);
         add(mask, keys::Data, "0");
         add(t, keys::NCoreEnabled, "1");
       },
       lines{"(root) = \"\" []"} + host_note + "Processing_Ptr = \"4096\"" + input_descriptor +
           "Mask = \"\"" + "Mask/Data = \"0\"" + "nCore!Enabled = \"1\"" + input_copy +
           "FilteringIterationsLimit = \"0\""},
      {"RunLocal1ReplacesTheHostsOutput",
       [](xml_node& t) {
         // The host's output stands first here, yet the copy is expected after the input: the old
         // descriptor is removed and the new one appended, not overwritten in place.
         add_output(t, host_output_pixels);
         add(t, keys::RunLocal, "1");
         add_input(t);
       },
       lines{"(root) = \"\" []", "Run_Local = \"1\""} + input_descriptor + input_copy +
           "FilteringIterationsLimit = \"0\""},
      {"RunLocalNegativeCountsAsNotZero",
       [](xml_node& t) {
         add_input(t);
         add(t, keys::RunLocal, "-5");
       },
       lines{"(root) = \"\" []"} + input_descriptor + "Run_Local = \"-5\"" + input_copy +
           "FilteringIterationsLimit = \"0\""},
      {"RunLocal0WithoutOutputGetsANewBuffer",
       [](xml_node& t) {
         add_input(t);
         add(t, keys::RunLocal, "0");
       },
       lines{"(root) = \"\" []"} + input_descriptor + "Run_Local = \"0\"" + new_output(8, 2, 4) +
           "FilteringIterationsLimit = \"0\"",
       8},
      {"RunLocalKeyCaseIsFolded",
       [](xml_node& t) {
         // The sizes differ from the defaults to show that the new descriptor takes them from the
         // input. The key is matched in any case but comes back in the host's spelling.
         add_input(t, 12, 3, 2);
         add(t, u"RUN_LOCAL", "0");
       },
       lines{"(root) = \"\" []"} + descriptor("InputImage0", "Input", 12, 3, 2, p) +
           "RUN_LOCAL = \"0\"" + new_output(12, 3, 2) + "FilteringIterationsLimit = \"0\"",
       6},
      // Only a true zero area means an empty image: 65536 x 65536 pixels
      // are not nothing, although their 32-bit product is 0.
      {"RunLocal0AreaBeyond32Bits",
       [](xml_node& t) {
         // Stride 1 keeps the buffer down to 65536 x 1 bytes although the area is 2^32 pixels.
         add_input(t, 65536, 65536, 1);
         add(t, keys::RunLocal, "0");
       },
       lines{"(root) = \"\" []"} + descriptor("InputImage0", "Input", 65536, 65536, 1, p) +
           "Run_Local = \"0\"" + new_output(65536, 65536, 1) + "FilteringIterationsLimit = \"0\"",
       65536},
      {"RunLocal0KeepsTheHostsOwnBuffer",
       [](xml_node& t) {
         // A location that is neither null nor the input's counts as the host's own buffer, so the
         // descriptor stays where it is and only the limit is appended.
         add(t, keys::RunLocal, "0");
         add_output(t, host_output_pixels);
         add_input(t);
       },
       lines{"(root) = \"\" []", "Run_Local = \"0\""} + host_output + input_descriptor +
           "FilteringIterationsLimit = \"0\""},
      {"RunLocal0ReplacesAnOutputWithoutBuffer",
       [](xml_node& t) {
         // A null location is written as "0", which counts as having no buffer even though the
         // descriptor exists.
         add_input(t);
         add_output(t, nullptr);
         add(t, keys::RunLocal, "0");
       },
       lines{"(root) = \"\" []"} + input_descriptor + "Run_Local = \"0\"" + new_output(8, 2, 4) +
           "FilteringIterationsLimit = \"0\"",
       8},
      {"RunLocal0ReplacesAnOutputOnTheInputBuffer",
       [](xml_node& t) {
         // The three 99s must vanish: the replacement gets its size from the input, not from the
         // descriptor it replaces.
         add_output(t, input_pixels, 99, 99, 99);
         add_input(t);
         add(t, keys::RunLocal, "0");
         add_host_note(t);
       },
       lines{"(root) = \"\" []"} + input_descriptor + "Run_Local = \"0\"" + host_note +
           new_output(8, 2, 4) + "FilteringIterationsLimit = \"0\"",
       8},
      {"RunLocal0Width0LeavesTheTree",
       [](xml_node& t) {
         // An empty image is not a failure. No output is made, but the tree still comes back with
         // the limit added.
         add_input(t, 0, 2, 4);
         add(t, keys::RunLocal, "0");
       },
       lines{"(root) = \"\" []"} + descriptor("InputImage0", "Input", 0, 2, 4, p) +
           "Run_Local = \"0\"" + "FilteringIterationsLimit = \"0\""},
      {"RunLocal0Height0LeavesTheTree",
       [](xml_node& t) {
         add_input(t, 8, 0, 4);
         add(t, keys::RunLocal, "0");
       },
       lines{"(root) = \"\" []"} + descriptor("InputImage0", "Input", 8, 0, 4, p) +
           "Run_Local = \"0\"" + "FilteringIterationsLimit = \"0\""},
      {"RunLocal0Height0LeavesTheOutputInPlace",
       [](xml_node& t) {
         // This output shares the input's buffer and would be replaced if the image had any area.
         // With height 0 it stays, so the check for an empty image has to come before that
         // replacement.
         add(t, keys::RunLocal, "0");
         add_input(t, 8, 0, 4);
         add_output(t, input_pixels, 8, 0, 4);
         add_host_note(t);
       },
       lines{"(root) = \"\" []", "Run_Local = \"0\""} +
           descriptor("InputImage0", "Input", 8, 0, 4, p) +
           descriptor("OutputImage0", "Output", 8, 0, 4, p) + host_note +
           "FilteringIterationsLimit = \"0\""},
      {"ExistingLimitKeepsItsPlace",
       [](xml_node& t) {
         // A limit that is already there is not added again, so the copied descriptor ends the
         // list.
         add(t, keys::FilteringIterationsLimit, "12");
         add_input(t);
         add_host_note(t);
       },
       lines{"(root) = \"\" []", "FilteringIterationsLimit = \"12\""} + input_descriptor +
           host_note + input_copy},
      {"ExistingLimitIsFoundWhateverItsCase",
       [](xml_node& t) {
         // The value comes back without its spaces, while the key keeps the host's spelling.
         add_input(t);
         add(t, u"filteringiterationslimit", " 40 ");
       },
       lines{"(root) = \"\" []"} + input_descriptor + "filteringiterationslimit = \"40\"" +
           input_copy},
      {"LimitOutsideTheSliderComesBackAsItWas",
       [](xml_node& t) {
         // Calls in this table are silent, and a silent call does not clamp the limit.
         add_input(t);
         add(t, keys::FilteringIterationsLimit, "-55");
       },
       lines{"(root) = \"\" []"} + input_descriptor + "FilteringIterationsLimit = \"-55\"" +
           input_copy},
      {"RootTextsComeBack",
       [](xml_node& t) {
         t.name = u"Settings";
         t.attributes = u"v=\"2\"";
         t.value = u"host";
         add_input(t);
       },
       lines{"(root) = \"host\" [v=\"2\"]"} + input_descriptor + input_copy +
           "FilteringIterationsLimit = \"0\""},
      // Failures: no tree comes back.
      {"NoInputDescriptor",
       [](xml_node& t) {
         // An output descriptor cannot stand in for the input: without "InputImage0" the answer is
         // 0, even though the host brought a usable buffer.
         add_output(t, host_output_pixels);
         add(t, keys::RunLocal, "0");
       },
       {}},
      {"EmptyTree", [](xml_node&) {}, {}},
      // A new buffer of Height x Stride bytes must be positive to be made.
      {"NewBufferOfZeroBytes",
       [](xml_node& t) {
         // Unlike a zero width or height this is a failure: the area is 8 x 2 = 16 pixels, so a
         // buffer is wanted, but 2 x 0 gives it no bytes.
         add_input(t, 8, 2, 0);
         add(t, keys::RunLocal, "0");
       },
       {}},
      {"NewBufferWithNegativeHeight",
       [](xml_node& t) {
         // The size is -2 x 4 = -8 bytes; the next case reaches -8 through the stride instead.
         add_input(t, 8, -2, 4);
         add(t, keys::RunLocal, "0");
       },
       {}},
      {"NewBufferWithNegativeStride",
       [](xml_node& t) {
         add_input(t, 8, 2, -4);
         add(t, keys::RunLocal, "0");
       },
       {}},
  };
}

// Calls CreateFilterSettings through one boundary; frees what it hands out.
class creator {
 public:
  // The boundary chosen here decides both how the call is made and how its memory is given back,
  // so one creator must not be handed buffers from the other side.
  explicit creator(boundary via) : via_(via) {}
  ~creator() {
    // Running in the destructor, this also frees everything when an ASSERT leaves the test early.
    for (void* b : handed_out_) release(b);
  }
  intptr_t create(uint8_t* tree, bool silent) {
    const intptr_t result = via_ == boundary::cpp
                                ? ImageFilter::CreateFilterSettings(tree, silent)
                                : plugin().filter<thinning_create_filter_settings_fn>(
                                      kCreateFilterSettings)(tree, silent);
    // An answer of 0 hands nothing out, so there is nothing to record.
    if (result != 0) handed_out_.push_back(reinterpret_cast<void*>(result));
    return result;
  }
  // Releasing a returned tree does not release the output buffer it points to. The caller must
  // register that buffer here, once.
  void take(void* buffer) { handed_out_.push_back(buffer); }

 private:
  // Memory goes back the way it came: delete[] for the C++ API, the plug-in's own release function
  // for the C boundary.
  void release(void* b) {
    if (via_ == boundary::cpp)
      delete[] static_cast<uint8_t*>(b);
    else
      plugin().release()(b);
  }
  static const testsupport::loaded_plugin& plugin() {
    // Loaded at the first use of the C boundary and shared by all creators until the process ends;
    // C++ calls never trigger it.
    static const testsupport::loaded_plugin loaded;
    return loaded;
  }
  boundary via_;
  std::vector<void*> handed_out_;
};

class CreateFilterSettings : public testing::TestWithParam<std::tuple<creation_case, boundary>> {};

TEST_P(CreateFilterSettings, ReturnsTheCompletedTree) {
  const auto& [c, via] = GetParam();
  xml_node host;
  c.tree(host);
  const marshalled_ptr sent(host.XML_Tree_Marshal());
  // The copy covers four bytes plus DangerousGetSize and is taken before the call, so that a write
  // into the host's tree can be detected.
  const std::vector<uint8_t> before(sent.get(), sent.get() + 4 + host.DangerousGetSize());

  creator call(via);
  const intptr_t result = call.create(sent.get(), true);
  // Checked ahead of the branch for failures, because a call that answers 0 must leave the host's
  // tree alone too.
  EXPECT_EQ(std::vector<uint8_t>(sent.get(), sent.get() + before.size()), before)
      << "the host's tree was written to";
  if (c.expected.empty()) {
    EXPECT_EQ(result, 0);
    return;
  }
  ASSERT_NE(result, 0);
  const xml_node returned(reinterpret_cast<const uint8_t*>(result));
  lines expected = c.expected;
  if (c.new_bytes > 0) {
    xml_node* out = nullptr;
    ASSERT_TRUE(returned.XmlGetChildByName(out, keys::OutputImage0));
    intptr_t q = 0;
    ASSERT_TRUE(out->XmlGetChildPtrValueByName(keys::Data, q));
    ASSERT_NE(q, 0);
    // Has to hold before take(): if the new location were the input's, the creator would release a
    // static array.
    ASSERT_NE(location(reinterpret_cast<void*>(q)), p);
    auto* buffer = reinterpret_cast<uint8_t*>(q);
    call.take(buffer);
    std::memset(buffer, 0xA5, size_t(c.new_bytes));  // all of it is there (ASan)
    for (std::string& line : expected) {
      // Only the "Data" line holds the mark, and it holds it once.
      const size_t at = line.find("{q}");
      if (at != std::string::npos) line.replace(at, 3, std::to_string(q));
    }
  }
  // Comparing the difference with an empty string prints the first deviating node instead of two
  // whole lists.
  const std::string diff = difference(flatten(returned), expected);
  EXPECT_EQ(diff, "");
}

INSTANTIATE_TEST_SUITE_P(HostTrees, CreateFilterSettings,
                         testing::Combine(testing::ValuesIn(cases()),
                                          testing::Values(boundary::cpp, boundary::c)),
                         [](const testing::TestParamInfo<std::tuple<creation_case, boundary>>& i) {
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and wants them unique, as in EmptyTree_cpp and EmptyTree_c. Names of
                           // new cases must keep to that.
                           return std::string(std::get<0>(i.param).name) + "_" +
                                  testsupport::boundary_name(std::get<1>(i.param));
                         });

TEST(CreateFilterSettingsFailures, NullTreeAnswers0) {
  for (boundary via : {boundary::cpp, boundary::c}) {
    creator call(via);
    EXPECT_EQ(call.create(nullptr, true), 0);
    EXPECT_EQ(call.create(nullptr, false), 0);
  }
}

TEST(CreateFilterSettingsFailures, UnreadableInputShowsTheCreatingMessageAndNoDialog) {
  xml_node host;
  add_input(host);
  // The input is the only child, hence index 0. Its descriptor is still found but can no longer be
  // read in full, which is a different failure from having no descriptor.
  host.children[0]->XmlRemoveChildByName(keys::Data);
  const marshalled_ptr sent(host.XML_Tree_Marshal());
  // Declared before the guard so that it is destroyed after it and outlives its time as the sink.
  FilterTemplate::recording_message_sink recorder;
  FilterTemplate::scoped_message_sink guard(recorder);
  creator call(boundary::cpp);
  // A dialog that cannot find its module leaves a line on standard error, so an empty capture is a
  // sign that none was tried.
  testing::internal::CaptureStderr();
  EXPECT_EQ(call.create(sent.get(), false), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no dialog was to be tried";
  EXPECT_EQ(recorder.shown(), std::vector<std::u16string>{u"XmlToMyStruct - 0 - True"});
}

TEST(CreateFilterSettingsFailures, ANonNumberRaisesThroughCppAndAnswers0ThroughC) {
  xml_node host;
  add_input(host);
  add(host, keys::RunLocal, "yes");
  const marshalled_ptr sent(host.XML_Tree_Marshal());
  // No creator is needed here, as a call that throws returns nothing to free. Through the C
  // boundary the same failure has to become 0, because an exception must not cross it.
  EXPECT_THROW(ImageFilter::CreateFilterSettings(sent.get(), true), conversion_error);
  creator call(boundary::c);
  EXPECT_EQ(call.create(sent.get(), true), 0);
}

// Height x Stride bytes that no allocator can give: no tree, and the host
// never hears of a buffer. (An address-sanitised allocator reports such a
// size instead of answering null, so the case runs only in plain builds.)
TEST(CreateFilterSettingsFailures, ABufferTooLargeToAllocateAnswers0) {
#ifdef THINNING_TEST_ASAN
  GTEST_SKIP() << "the sanitised allocator does not answer null";
#else
  xml_node host;
  // The product is about 4.6 x 10^18, which still fits in a signed 64-bit integer. The size is
  // therefore positive and the request fails in the allocator, not in the check for a positive
  // size.
  add_input(host, 8, INT32_MAX, INT32_MAX);
  add(host, keys::RunLocal, "0");
  const marshalled_ptr sent(host.XML_Tree_Marshal());
  for (boundary via : {boundary::cpp, boundary::c}) {
    creator call(via);
    EXPECT_EQ(call.create(sent.get(), true), 0) << testsupport::boundary_name(via);
  }
#endif
}

// Swaps the file name and keeps the directory: /a/libthinning.so gives /a/libthinning_ui.so.
std::string ui_module_beside(const std::string& library) {
  return std::filesystem::path(library).parent_path() / "libthinning_ui.so";
}

// A silent run, and a run that fails before the dialog, never load the UI module.
TEST(CreateFilterSettingsModule, SilentCallsNeverLoadIt) {
  const std::string module = ui_module_beside(THINNING_PLUGIN_PATH);
  // RTLD_NOLOAD only asks whether the module is already in the process and never loads it. If it
  // is, the final check could prove nothing, so the test is skipped.
  if (dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr)
    GTEST_SKIP() << "an earlier test in this process loaded it";
  xml_node host;
  add_input(host);
  const marshalled_ptr sent(host.XML_Tree_Marshal());
  xml_node no_input;
  const marshalled_ptr empty(no_input.XML_Tree_Marshal());
  for (boundary via : {boundary::cpp, boundary::c}) {
    creator call(via);
    EXPECT_NE(call.create(sent.get(), true), 0);
    // Not silent, but without an input descriptor the call ends before a dialog could be needed.
    EXPECT_EQ(call.create(empty.get(), false), 0);
  }
  EXPECT_EQ(dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// A plug-in without its UI module beside it: the dialog counts as cancelled,
// with one line on standard error that says why.
TEST(CreateFilterSettingsModule, MissingModuleCountsAsCancelledWithOneLine) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("thinning-no-ui-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto copy = dir / "libthinning.so";
  std::filesystem::copy_file(THINNING_PLUGIN_PATH, copy,
                             std::filesystem::copy_options::overwrite_existing);
  {
    // The enclosing block destroys the plug-in object before the directory with its file is
    // removed.
    testsupport::loaded_plugin plugin(copy.string());
    auto create = plugin.filter<thinning_create_filter_settings_fn>(kCreateFilterSettings);
    xml_node host;
    add_input(host);
    const marshalled_ptr sent(host.XML_Tree_Marshal());
    // The second call shows that the failure is reported each time, not just at the first attempt.
    for (int call = 0; call < 2; ++call) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(create(sent.get(), false), 0);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("libthinning_ui.so"), std::string::npos) << err;
      EXPECT_NE(err.find("cancelled"), std::string::npos) << err;
      // Needed by the next check: for an empty string find answers npos and size() - 1 wraps round
      // to the same value, so the two would compare equal.
      ASSERT_FALSE(err.empty());
      // The first newline must also be the last character, which means exactly one complete line.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    }
    // Silent calls still work.
    const intptr_t tree =
        plugin.filter<thinning_create_filter_settings_fn>(kCreateFilterSettings)(sent.get(), true);
    EXPECT_NE(tree, 0);
    // The tree goes back through the same copy of the plug-in that made it, while that copy is
    // still loaded.
    plugin.release()(reinterpret_cast<void*>(tree));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace FilterSpace
