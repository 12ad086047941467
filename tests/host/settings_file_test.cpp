// `thin --save-settings` and `--settings`: a preset kept and reused, the
// keys a file may not set, and files that are no presets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "thin_process.h"
#include "thinning/keys.h"
#include "tree/xml_parser.h"

namespace hosttest {
namespace {

namespace keys = FilterSpace::keys;
using FilterSpace::xml_node;

// Runs the program with the arguments moved into the first member of the call; the other members
// keep their defaults.
thin_result thin(std::vector<std::string> args) { return run_thin({std::move(args)}); }

// Reads a preset file as a tree; the saved root is its one child after the
// declaration line.
const xml_node* saved_root(xml_node& file, const std::string& path) {
  // A failed load ends the test here. The size is checked before children[0] is read, so an empty
  // tree is never indexed; a missing declaration line or a second top element also gives nullptr.
  if (!FilterSpace::load_xmltree_file(path, file) || file.children.size() != 2 ||
      file.children[0]->name != u"xml")
    return nullptr;
  // The node still belongs to file, so file must outlive the returned pointer and stay unchanged
  // while it is used.
  return file.children[1].get();
}

// The round trip is checked twice: first the saved text as a tree, then a second run that takes
// its limit from that text alone.
TEST(SettingsFile, SavedPresetLoadsAgainAndGivesTheSameRun) {
  scratch_dir dir;
  const pix_ptr image = solid(40, 30);
  write_pix(dir / "in.png", image.get(), IFF_PNG);
  thin_result r = thin({"-n", "3", "--save-settings", dir / "preset.txt", dir / "in.png",
                        dir / "a.png"});
  ASSERT_EQ(r.status, 0) << r.err;

  xml_node file;
  const xml_node* root = saved_root(file, dir / "preset.txt");
  ASSERT_NE(root, nullptr) << read_file(dir / "preset.txt");
  EXPECT_EQ(root->XmlGetChildStringValueByName(keys::FilteringIterationsLimit), u"3");
  // The preset does contain both image descriptors, but with Data written as 0, so no location
  // from the saving run is kept in the file.
  for (keys::key d : {keys::InputImage0, keys::OutputImage0}) {
    xml_node* descriptor = nullptr;
    ASSERT_TRUE(root->XmlGetChildByName(descriptor, d));
    EXPECT_EQ(descriptor->XmlGetChildStringValueByName(keys::Data), u"0");
  }

  // The preset's limit of 3 applies without -n.
  r = thin({"--settings", dir / "preset.txt", dir / "in.png", dir / "b.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The file is thin's own: the descriptors it holds as a record are no
  // settings someone tried to give.
  EXPECT_EQ(r.err, "") << r.err;
  EXPECT_EQ(difference(read_pix(dir / "b.png").get(), reference_thin(image.get(), false, 3).get()),
            "");
}

// The preset mixes three settings that may be given with four keys that may not. It has no
// declaration line, which --settings accepts although saved_root would not.
TEST(SettingsFile, KeysWithLocationsAreIgnoredAndNamed) {
  scratch_dir dir;
  const pix_ptr image = shapes(61, 37);
  write_pix(dir / "in.png", image.get(), IFF_PNG);
  write_file(dir / "preset.txt",
             "<>\n\t<FilteringIterationsLimit>1</FilteringIterationsLimit>\n"
             "\t<nCore!Enabled>0</nCore!Enabled>\n\t<Run_Local>1</Run_Local>\n"
             "\t<Processing_Ptr>12345</Processing_Ptr>\n\t<processing_size>8</processing_size>\n"
             "\t<nCore!KillSignal>77</nCore!KillSignal>\n"
             "\t<Mask>\n\t\t<Data>99</Data>\n\t</Mask>\n</>\n");
  const thin_result r = thin({"--settings", dir / "preset.txt", dir / "in.png", dir / "out.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One search string for all four names also fixes their order, which is that of the file. The
  // element Mask is named itself, not the Data nested in it.
  EXPECT_NE(r.err.find("ignored Processing_Ptr, processing_size, nCore!KillSignal, Mask"),
            std::string::npos)
      << r.err;
  // Ignoring some keys must not drop the rest: the limit of 1 from the same file still shapes the
  // result.
  EXPECT_EQ(difference(read_pix(dir / "out.png").get(),
                       reference_thin(image.get(), false, 1).get()),
            "");
}

// A misspelt key is not read by the plug-in: thin runs as without it, and
// says so for each such key, naming the key it was probably meant to be.
TEST(SettingsFile, EachUnknownKeyIsNamedWithTheNearestKnownOne) {
  scratch_dir dir;
  const pix_ptr image = solid(40, 30);
  write_pix(dir / "in.png", image.get(), IFF_PNG);
  write_file(dir / "preset.txt",
             "<?xml version=1.0 generator=thin?>\n<>\n"
             "\t<FilteringIterationLimit>1</FilteringIterationLimit>\n"
             "\t<nCore!Enabled>0</nCore!Enabled>\n\t<run-local>0</run-local>\n"
             "\t<Colour>red</Colour>\n</>\n");
  const thin_result r = thin({"--settings", dir / "preset.txt", dir / "in.png", dir / "out.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The / binds tighter than +, so the path is built first and then joined to the text around it.
  const std::string warning = "thin: " + dir / "preset.txt" + ": warning: ";
  // The whole error output is compared, so there is exactly one line for each unknown key, in file
  // order, and none for nCore!Enabled. Colour resembles no key, yet a nearest one is still named.
  EXPECT_EQ(r.err, warning +
                       "FilteringIterationLimit is no settings key and does nothing (the nearest "
                       "settings key is FilteringIterationsLimit)\n" +
                       warning +
                       "run-local is no settings key and does nothing (the nearest settings key "
                       "is Run_Local)\n" +
                       warning +
                       "Colour is no settings key and does nothing (the nearest settings key is "
                       "Mask)\n");
  // No limit: the misspelt one was not taken.
  EXPECT_EQ(difference(read_pix(dir / "out.png").get(), reference_thin(image.get(), false).get()),
            "");
}

// The two limits differ, 1 in the preset and 4 after -n, so the image shows which was used.
// Overriding a preset value is normal use and prints nothing.
TEST(SettingsFile, CommandLineLimitWinsOverThePreset) {
  scratch_dir dir;
  const pix_ptr image = solid(40, 30);
  write_pix(dir / "in.png", image.get(), IFF_PNG);
  write_file(dir / "preset.txt",
             "<?xml version=1.0?>\n<>\n\t<FilteringIterationsLimit>1</FilteringIterationsLimit>\n</>\n");
  const thin_result r =
      thin({"--settings", dir / "preset.txt", "-n", "4", dir / "in.png", dir / "out.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(difference(read_pix(dir / "out.png").get(),
                       reference_thin(image.get(), false, 4).get()),
            "");
}

// The array size n counts the terminating NUL, hence n - 1: "a\0b" has n = 4 and gives 3 bytes.
// Building the string from a plain pointer would stop at the first NUL and cut the binary case to
// its first 8 bytes.
template <size_t n>
std::string bytes_of(const char (&literal)[n]) {
  return std::string(literal, n - 1);  // NUL bytes included
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The text in says need only occur somewhere in the error output.
struct bad_preset {
  const char* name;
  std::string bytes;
  const char* says;
};
// The rows fail at different stages: the shape of the file, then its keys, then their values. The
// file with two top elements holds a valid Run_Local, so its shape alone rejects it. 99999999999
// is all digits but out of range, and gets the same message as text that is no number.
const bad_preset bad_presets[] = {
    {"empty", "", "empty file"},
    {"only_line_breaks", "\n\n\r\n", "not a settings file"},
    {"plain_text", "hello", "not a settings file"},
    {"two_top_elements", "<a>\n\t<Run_Local>1</Run_Local>\n</a>\n<b/>\n", "not a settings file"},
    {"text_outside", "<>\n\t<Run_Local>1</Run_Local>\n</>\nmore", "not a settings file"},
    {"no_keys", "<></>", "not a settings file"},
    // Read leniently, these make a tree; none of its keys is a setting.
    {"stray_brackets", "><x", "none of its keys is a settings key"},
    {"unknown_keys_only", "<>\n\t<Colour>red</Colour>\n</>", "none of its keys is a settings key"},
    // The palette lives inside an output descriptor, never at the root.
    {"palette_only", "<><ColorMap>AAAAAP///wA=</ColorMap></>", "none of its keys is a settings key"},
    {"limit_not_a_number", "<>\n\t<FilteringIterationsLimit>4.5</FilteringIterationsLimit>\n</>",
     "FilteringIterationsLimit is not a whole number: '4.5'"},
    {"cores_out_of_range", "<><nCore!Enabled>99999999999</nCore!Enabled></>",
     "nCore!Enabled is not a whole number"},
    {"run_local_not_a_number", "<><Run_Local>yes</Run_Local></>", "Run_Local is not a whole number"},
    {"binary", bytes_of("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe<<>>"), "not a settings file"},
};

class SettingsFileBad : public ::testing::TestWithParam<bad_preset> {};

TEST_P(SettingsFileBad, ClearMessageExitThreeNoOutput) {
  scratch_dir dir;
  // The input image is valid, which leaves the preset as the only reason for the run to fail.
  write_pix(dir / "in.png", shapes(20, 10).get(), IFF_PNG);
  write_file(dir / "preset.txt", GetParam().bytes);
  const thin_result r = thin({"--settings", dir / "preset.txt", dir / "in.png", dir / "out.png"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("preset.txt: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  // The full listing is compared, so a partial or temporary file left behind would fail the test
  // as much as out.png would.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.png", "preset.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Table, SettingsFileBad, ::testing::ValuesIn(bad_presets),
                         [](const auto& info) { return std::string(info.param.name); });

// Failing to read a preset exits with 3, failing to write one with 4.
TEST(SettingsFile, MissingPresetAndUnwritableSaveFail) {
  scratch_dir dir;
  write_pix(dir / "in.png", shapes(20, 10).get(), IFF_PNG);
  thin_result r = thin({"--settings", dir / "absent.txt", dir / "in.png", dir / "out.png"});
  EXPECT_EQ(r.status, 3) << r.err;
  // Here the path exists but is a directory, which must fail just as an absent file does.
  r = thin({"--settings", dir.path(), dir / "in.png", dir / "out.png"});
  EXPECT_EQ(r.status, 3) << r.err;
  // The folders above s.txt do not exist, and the save must fail rather than pass unnoticed.
  r = thin({"--save-settings", dir / "no/such/dir/s.txt", dir / "in.png", dir / "out.png"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("s.txt"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace hosttest
