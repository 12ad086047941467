// `thin` as a process: outputs that would replace inputs, the batch
// directory, warnings, the summary, --version, and the progress display on
// a pseudo-terminal of a given width.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "thin_process.h"

namespace hosttest {
namespace {

thin_result thin(std::vector<std::string> args) { return run_thin({std::move(args)}); }

// Counts line breaks, not pieces of text, so a last line without its break is not counted. The
// tests use it to require exactly one finished message on standard error.
int line_count(const std::string& s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The lines of `s`, without their line breaks.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Searching backwards from position 0 can match only at the very start, so the rest of a long text
// is not scanned.
bool starts_with(const std::string& s, const std::string& start) { return s.rfind(start, 0) == 0; }

// The number written just after the first `before` in `s` (digits and a
// point), or "" when there is none.
std::string number_after(const std::string& s, const std::string& before) {
  const size_t at = s.find(before);
  if (at == std::string::npos) return "";
  const size_t from = at + before.size();
  // A number that runs to the end of the text makes the inner search give npos; the count is then
  // huge and substr cuts it to what is left. A comma ends the number: "1,200" would give "1".
  return s.substr(from, s.find_first_not_of("0123456789.", from) - from);
}

// A progress draw ends in "M:SS, this iteration N%" (or "H:MM:SS, ..."),
// after a mark that shows the plug-in at work.
bool ends_with_time_and_share(const std::string& draw) {
  const std::string share = ", this iteration ";
  const size_t at = draw.rfind(share);
  if (at == std::string::npos || draw.back() != '%') return false;
  const std::string percent = draw.substr(at + share.size(), draw.size() - at - share.size() - 1);
  const size_t mark = draw.rfind(' ', at);
  const std::string clock = mark == std::string::npos ? "" : draw.substr(mark + 1, at - mark - 1);
  return !percent.empty() && percent.find_first_not_of("0123456789") == std::string::npos &&
         clock.size() >= 4 && clock.find_first_not_of("0123456789:") == std::string::npos &&
         clock[clock.size() - 3] == ':' && mark >= 1 &&
         std::string("|/-\\").find(draw[mark - 1]) != std::string::npos;
}

// --- an output never replaces an input -----------------------------------------

struct overwrite_case {
  const char* name;
  // Makes dir/in/scan.png (and whatever else) and answers the arguments.
  std::function<std::vector<std::string>(const scratch_dir&)> setup;
};
// gtest finds this overload by the type's namespace and prints the case's name; without it a
// failing case would be shown as raw bytes.
void PrintTo(const overwrite_case& c, std::ostream* os) { *os << c.name; }

class InputsAreNeverOutputs : public ::testing::TestWithParam<overwrite_case> {};

TEST_P(InputsAreNeverOutputs, RefusedBeforeAnythingRuns) {
  scratch_dir dir;
  mkdir((dir / "in").c_str(), 0755);
  write_pix(dir / "in/scan.png", shapes(61, 37).get(), IFF_PNG);
  // The bytes are kept before setup runs, but the listing is taken after it, because a case may
  // add entries of its own, such as the link. Both must be unchanged once thin has refused.
  const std::string original = read_file(dir / "in/scan.png");
  const std::vector<std::string> args = GetParam().setup(dir);
  const std::vector<std::string> before = entries_of(dir / "in");

  const thin_result r = thin(args);
  // Status 2 and a single line of explanation are the form in which the tests here expect a
  // refused command line.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(line_count(r.err), 1) << r.err;
  EXPECT_TRUE(contains(r.err, "its result would replace it")) << r.err;
  EXPECT_EQ(read_file(dir / "in/scan.png"), original);
  EXPECT_EQ(entries_of(dir / "in"), before);
}

// One of each form end to end; command_line_test.cpp has the rest of the ways
// of naming an input again.
const overwrite_case overwrite_cases[] = {
    {"batch_into_the_inputs_folder",
     [](const scratch_dir& d) {
       // A batch output keeps its input's file name, so scan.png sent to its own folder would land
       // on itself.
       return std::vector<std::string>{d / "in/scan.png", "-d", d / "in"};
     }},
    {"single_through_a_link",
     [](const scratch_dir& d) {
       // A link's target is read relative to the folder the link is in, so "scan.png" means
       // in/scan.png. The two arguments differ as text and still lead to one file, which comparing
       // the names alone would not show.
       symlink("scan.png", (d / "in/link.png").c_str());
       return std::vector<std::string>{d / "in/scan.png", d / "in/link.png"};
     }},
};
// The case name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, InputsAreNeverOutputs, ::testing::ValuesIn(overwrite_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the batch directory ----------------------------------------------------------

TEST(BatchDirectory, IsMadeWhenItsParentExists) {
  scratch_dir dir;
  const pix_ptr image = shapes(61, 37);
  write_pix(dir / "a.png", image.get(), IFF_PNG);
  const thin_result r = thin({dir / "a.png", "-d", dir / "new"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compares the whole listing, so a leftover temporary file would fail the test as surely as a
  // missing result.
  EXPECT_EQ(entries_of(dir / "new"), std::vector<std::string>{"a.png"});
  // An empty text from difference means that the images agree. The pixels are compared here, not
  // the bytes of the PNG files.
  EXPECT_EQ(difference(read_pix(dir / "new/a.png").get(), reference_thin(image.get(), false).get()),
            "");
}

// Only DIR itself is made: a missing parent is named as what is missing.
TEST(BatchDirectory, AMissingParentIsSaidToBeMissing) {
  scratch_dir dir;
  write_pix(dir / "a.png", shapes(20, 10).get(), IFF_PNG);
  for (const std::string& out : {dir / "nope/deeper", dir / "nope//deeper/"}) {
    const thin_result r = thin({dir / "a.png", "-d", out});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_TRUE(contains(
        r.err, "cannot make the directory: its parent " + dir / "nope" + " does not exist"))
        << r.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.png"});
  }
}

TEST(BatchDirectory, IsNotMadeWhenTheCommandLineIsRefused) {
  scratch_dir dir;
  write_pix(dir / "a.png", shapes(20, 10).get(), IFF_PNG);
  // Refused once the jobs are planned: the settings file would replace an input.
  const thin_result r = thin({"--save-settings", dir / "a.png", dir / "a.png", "-d", dir / "new"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(contains(r.err, "is an INPUT")) << r.err;
  // The listing also shows that "new" was not created: the folder may be made only after the
  // settings file has been checked against the inputs.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.png"});
}

// --- names with control characters --------------------------------------------------

TEST(Names, ControlCharactersAreEscapedInTheSummaryAndTheFileIsWritten) {
  scratch_dir dir;
  const std::string name = "line\nbreak\x1b[31m.png";
  write_pix(dir / name, shapes(20, 10).get(), IFF_PNG);
  const thin_result r = thin({"-v", dir / name, "-d", dir / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A raw line break in the name would make this two lines.
  EXPECT_EQ(line_count(r.err), 1) << r.err;
  EXPECT_TRUE(contains(r.err, "line\\nbreak\\x1b[31m.png: 20 x 10")) << r.err;
  // The escaping is for display only; the file written keeps the real name, control characters
  // included.
  EXPECT_EQ(entries_of(dir / "out"), std::vector<std::string>{name});
}

// --- warnings ------------------------------------------------------------------------

TEST(Warnings, ThresholdAndOtsuSayTheyDoNothingForOneBitInput) {
  scratch_dir dir;
  const pix_ptr binary = shapes(61, 37);
  write_pix(dir / "bw.png", binary.get(), IFF_PNG);
  // Clear bits become 255 and set bits 0, so the grey image holds just these two values. A
  // threshold of 100 and Otsu's method both split it back into the 1-bit image, which is why one
  // expected result serves all five cases.
  pix_ptr grey(pixConvert1To8(nullptr, binary.get(), 255, 0));
  write_pix(dir / "grey.png", grey.get(), IFF_PNG);
  const struct {
    std::vector<std::string> args;
    const char* warning;  // "" for none
  } cases[] = {
      {{"-t", "100", dir / "bw.png"}, "warning: --threshold does nothing for a 1-bit image"},
      {{"--otsu", dir / "bw.png"}, "warning: --otsu does nothing for a 1-bit image"},
      {{dir / "bw.png"}, ""},
      {{"-t", "100", dir / "grey.png"}, ""},
      {{"--otsu", dir / "grey.png"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Each case writes the same out.png, so from the second case on an existing output is
    // replaced. That is allowed, as it is not an input.
    args.push_back(dir / "out.png");
    const thin_result r = thin(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Looks at the first character: an empty text takes the other branch, where standard error
    // must be entirely empty and not merely free of this warning.
    if (*c.warning) {
      EXPECT_EQ(line_count(r.err), 1) << r.err;
      EXPECT_TRUE(contains(r.err, c.warning)) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    const pix_ptr expected = reference_thin(binary.get(), false);
    EXPECT_EQ(difference(read_pix(dir / "out.png").get(), expected.get()), "");
  }
}

TEST(Warnings, ImageBytesAreNotSentToATerminal) {
  scratch_dir dir;
  write_pix(dir / "in.png", shapes(20, 10).get(), IFF_PNG);
  // Tries the output with its format left to thin and with the format named, as naming one must
  // not get round the refusal.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{dir / "in.png", "-"}, {"-f", "pbm", dir / "in.png", "-"}}) {
    thin_call call{args};
    call.stdout_terminal = true;
    const thin_result r = run_thin(call);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_TRUE(contains(r.err, "standard output: is a terminal")) << r.err;
    EXPECT_TRUE(contains(r.err, "redirect it")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// --- the summary -------------------------------------------------------------------------

TEST(Summary, NamesTheLimitTheThresholdTheCoresAndEachPage) {
  scratch_dir dir;
  write_file(dir / "pages.tif", raw_tiff({{20, 9}, {13, 5}, {30, 12}}));
  write_file(dir / "alike.tif", raw_tiff({{1200, 4}, {1200, 4}}));
  // Strokes of grey 70 on paper of 200: Otsu's threshold lies between.
  pix_ptr g(pixCreate(40, 24, 8));
  pixSetAllArbitrary(g.get(), 200);
  for (l_int32 y = 4; y < 12; ++y)
    for (l_int32 x = 5; x < 30; ++x) pixSetPixel(g.get(), x, y, 70);
  write_pix(dir / "grey.png", g.get(), IFF_PNG);
  write_pix(dir / "big.png", solid(1500, 1000).get(), IFF_PNG);

  const struct {
    std::vector<std::string> args;
    std::vector<std::string> says;
  } cases[] = {
      {{"-1", dir / "pages.tif", dir / "out.tif"},
       {"pages.tif: 3 pages: 20 x 9, 13 x 5, 30 x 12, no iteration limit, 1 core, "}},
      {{"-n", "3", dir / "alike.tif", dir / "out.tif"},
       {": 2 pages of 1,200 x 4, limit 3 iterations, "}},
      {{"-s", dir / "big.png", dir / "out.png"},
       {"big.png: 1,500 x 1,000, skeleton limit (40 iterations), ", "object pixels 1,500,000 -> "}},
      {{"-n", "1", dir / "grey.png", dir / "out.png"}, {"limit 1 iteration, threshold 128, "}},
      {{"-t", "200", dir / "grey.png", dir / "out.png"}, {"no iteration limit, threshold 200, "}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-v");
    const thin_result r = thin(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    for (const std::string& part : c.says) EXPECT_TRUE(contains(r.err, part)) << r.err;
    EXPECT_FALSE(contains(r.err, "Otsu")) << r.err;
    // 1-bit input takes no threshold, so none is named.
    if (std::find(c.args.begin(), c.args.end(), dir / "grey.png") == c.args.end()) {
      EXPECT_FALSE(contains(r.err, "threshold")) << r.err;
    }
  }

  // The threshold Otsu's method chose is the one that was used.
  const thin_result r = thin({"-v", "--otsu", dir / "grey.png", dir / "out.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(", threshold"), std::string::npos) << r.err;  // only Otsu's
  const std::string threshold = number_after(r.err, "Otsu threshold ");
  ASSERT_NE(threshold, "") << r.err;
  const int t = std::stoi(threshold);
  EXPECT_GT(t, 70);
  EXPECT_LE(t, 200);
}

TEST(Summary, TimeInTheDialogIsLeftOut) {
  scratch_dir dir;
  write_pix(dir / "in.png", shapes(20, 10).get(), IFF_PNG);
  thin_call call{
      {"-v", "-1", "--dialog", "--plugin", FAKE_PLUGIN_PATH, dir / "in.png", dir / "out.png"}};
  call.env = {{"FAKE_PLUGIN_MODE", "slowdialog"}};
  // From before the start: thin may run a while before run_thin's own clock
  // starts, on a busy machine.
  const double before = now_seconds();
  const thin_result r = run_thin(call);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_GE(now_seconds() - before, 1.0);  // the dialog was open that long
  const std::string seconds = number_after(r.err, " core, ");
  ASSERT_NE(seconds, "") << r.err;
  EXPECT_TRUE(contains(r.err, " core, " + seconds + " s, ")) << r.err;
  // The dialog's second alone would make it 1 or more, however fast thin is.
  EXPECT_LT(std::stod(seconds), 1.0) << r.err;
}

// --- settings files -------------------------------------------------------------------------

TEST(SavedSettings, KeepTheCoreChoiceAndReadBackSilently) {
  // Two spellings of the single-core choice must save the same entry. With no option the entry is
  // 1, and the number of cores depends on the machine, so the last case leaves the summary's core
  // text unchecked.
  const struct {
    std::vector<std::string> options;
    const char* enabled;
    const char* cores;
  } cases[] = {{{"-1"}, "<nCore!Enabled>0</nCore!Enabled>", " 1 core, "},
               {{"--single-core", "-n", "2"}, "<nCore!Enabled>0</nCore!Enabled>", " 1 core, "},
               {{}, "<nCore!Enabled>1</nCore!Enabled>", ""}};
  for (const auto& c : cases) {
    // A fresh folder for each case, so that no settings file or image of an earlier one can be
    // read by mistake.
    scratch_dir dir;
    write_pix(dir / "in.png", solid(40, 30).get(), IFF_PNG);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--save-settings", dir / "kept.txt", dir / "in.png", dir / "a.png"});
    thin_result r = thin(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string kept = read_file(dir / "kept.txt");
    EXPECT_TRUE(contains(kept, c.enabled)) << kept;

    // The second run gets no thinning options of its own; what it does must come from the file.
    // Equal output bytes further down show that the saved settings repeat the first run.
    r = thin({"-v", "--settings", dir / "kept.txt", dir / "in.png", dir / "b.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line_count(r.err), 1) << "only the summary: " << r.err;
    EXPECT_FALSE(contains(r.err, "ignored")) << r.err;
    if (*c.cores) {
      EXPECT_TRUE(contains(r.err, c.cores)) << r.err;
    }
    EXPECT_EQ(read_file(dir / "a.png"), read_file(dir / "b.png"));

    // The same keys without thin's mark are someone's own: they are named.
    std::string unmarked = kept.substr(kept.find('\n') + 1);
    // The text written here lacks its first line, the mark. The run must still succeed and only
    // say which keys it ignored, whereas the marked file had to be read without a word.
    write_file(dir / "hand.txt", unmarked);
    r = thin({"--settings", dir / "hand.txt", dir / "in.png", dir / "c.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "ignored InputImage0, OutputImage0")) << r.err;
  }
}

// --- --version ---------------------------------------------------------------------------------

TEST(Version, NamesThinThePlugInAndLeptonica) {
  const thin_result r = thin({"--version"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = lines_of(r.out);
  // Stops the test on a wrong count, since the lines are then read by index.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "thin 1.0.0");
  EXPECT_TRUE(starts_with(lines[1], "plug-in: ")) << r.out;
  EXPECT_TRUE(contains(lines[1], "libthinning.so, filter version ")) << r.out;
  // Asks only that a number is there, so a new filter version does not break the test.
  EXPECT_NE(number_after(lines[1], "filter version "), "") << r.out;
  EXPECT_NE(number_after(lines[1], ", API version "), "") << r.out;
  EXPECT_NE(number_after(lines[2], "Leptonica: leptonica-"), "") << r.out;
  EXPECT_TRUE(starts_with(lines[3], "image libraries: ")) << r.out;
  EXPECT_TRUE(contains(lines[3], "libpng") && contains(lines[3], "libtiff")) << r.out;
}

TEST(Version, WithoutAPlugInStillPrintsTheRestAndExitsFive) {
  scratch_dir dir;
  write_file(dir / "bogus.so", "not a library");
  // Not a library, no file, and a library without the identity operations.
  for (const std::string& plugin :
       {dir / "bogus.so", dir / "absent.so", std::string(FAKE_PLUGIN_PATH)}) {
    const thin_result r = thin({"--plugin", plugin, "--version"});
    EXPECT_EQ(r.status, 5) << plugin << ": " << r.err;
    // The reason goes to standard error as one line, while standard output keeps its four lines,
    // so a script can read both cases in the same way.
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "thin 1.0.0");
    EXPECT_EQ(lines[1], "plug-in: not loaded (" + plugin + ")");
    EXPECT_NE(number_after(lines[2], "Leptonica: leptonica-"), "") << r.out;
    EXPECT_TRUE(starts_with(lines[3], "image libraries: ")) << r.out;
  }
}

// --- the progress display on a terminal ------------------------------------------------

// The progress line's draws: what follows each "\r\033[K" up to the next carriage
// return or line break, leaving out the summary line.
std::vector<std::string> draws_in(const std::string& terminal) {
  std::vector<std::string> draws;
  // The mark is four bytes: carriage return, escape, "[" and "K", which clears the line. Each turn
  // steps over it, so the next search cannot find the same mark again.
  for (size_t at = 0; (at = terminal.find("\r\033[K", at)) != std::string::npos;) {
    at += 4;
    const size_t end = terminal.find_first_of("\r\n", at);
    // A draw still waiting for its successor has no end yet; the count is then npos and the rest
    // of the text is taken.
    std::string draw = terminal.substr(at, end == std::string::npos ? end : end - at);
    // An empty draw is the bar being wiped, not shown.
    if (!draw.empty() && draw.rfind("thin: ", 0) != 0) draws.push_back(draw);
  }
  return draws;
}

size_t columns_of(const std::string& s) {
  size_t n = 0;
  // Skips UTF-8 continuation bytes, those of the form 10xxxxxx, so a two-byte letter such as "é"
  // counts once. This takes each character to be one column wide.
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Where the first whole draw from `from` on that is narrower than
// `columns` ends, or npos.
size_t end_of_draw_within(const std::string& terminal, size_t from, size_t columns) {
  for (size_t at = from; (at = terminal.find("\r\033[K", at)) != std::string::npos;) {
    at += 4;
    const size_t end = terminal.find_first_of("\r\n", at);
    if (end == std::string::npos) return std::string::npos;  // not drawn whole yet
    const std::string draw = terminal.substr(at, end - at);
    if (!draw.empty() && draw.rfind("thin: ", 0) != 0 && columns_of(draw) < columns) return end;
  }
  return std::string::npos;
}

// The stand-in plug-in holds the run (at half an iteration) until the test
// lets it end, so the bar is drawn for as long as the test needs, on any
// machine.
TEST(ProgressOnATerminal, FitsANarrowTerminalAndFollowsAResize) {
  scratch_dir dir;
  // A long name with control characters: escaped, then cut from the left.
  const std::string name = std::string(120, 'n') + "\n\ttail-of-the-name.png";
  write_pix(dir / name, solid(2000, 1500).get(), IFF_PNG);
  scratch_dir io;
  thin_call call{{"--single-core", "--plugin", FAKE_PLUGIN_PATH, dir / name, io / "out.png"}};
  call.env = {{"FAKE_PLUGIN_MODE", "spin"}, {"FAKE_PLUGIN_RELEASE", io / "release"}};
  call.stderr_terminal = true;
  call.terminal_columns = 50;
  thin_process p(call, io.path());

  // Resize once the bar is seen. The first draw that fits the new width
  // shows that thin has seen the resize, however long that took: every
  // draw from then on must fit too.
  const double start = now_seconds();
  while (draws_in(p.terminal_text()).empty() && now_seconds() - start < 60)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  p.resize_terminal(30);
  const size_t resized = p.terminal_text().size();
  size_t settled = std::string::npos;
  while (settled == std::string::npos && now_seconds() - start < 60) {
    settled = end_of_draw_within(p.terminal_text(), resized, 30);
    if (settled == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(settled, std::string::npos) << "no draw fitted the new width: " << p.terminal_text();
  while (draws_in(p.terminal_text().substr(settled)).empty() && now_seconds() - start < 60)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  write_file(io / "release", "");
  const thin_result r = p.wait(120);
  ASSERT_EQ(r.status, 0) << r.err;

  const std::vector<std::string> before = draws_in(r.err.substr(0, resized));
  const std::vector<std::string> after = draws_in(r.err.substr(settled));
  ASSERT_FALSE(before.empty()) << r.err;
  ASSERT_FALSE(after.empty()) << "the run ended before the resize showed: " << r.err;
  for (const std::string& d : before) {
    EXPECT_LT(columns_of(d), 50u) << d;
    EXPECT_TRUE(contains(d, "...")) << d;
    EXPECT_TRUE(contains(d, "-name.png | ")) << d;
    EXPECT_TRUE(ends_with_time_and_share(d)) << d;
    EXPECT_TRUE(contains(d, "this iteration 50%")) << d;  // the stand-in's half
  }
  for (const std::string& d : after) {
    EXPECT_LT(columns_of(d), 30u) << d;
    EXPECT_TRUE(ends_with_time_and_share(d)) << d;
  }
  // The name's line break and tab never reach the terminal as such.
  EXPECT_EQ(line_count(r.err), 1) << r.err;
  EXPECT_EQ(r.err.find('\t'), std::string::npos);
  EXPECT_TRUE(contains(r.err, "\\n\\ttail-of-the-name.png: 2,000 x 1,500")) << r.err;
}

}  // namespace
}  // namespace hosttest
