// thin's command line and the jobs it plans, called in process: what each
// command line means, and every refusal with its subject and reason. The
// process tests keep a few of these end to end, for the one-line message
// and the exit status as a script sees them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cli.h"
#include "errors.h"
#include "jobs.h"
#include "settings_file.h"
#include "thin_process.h"

namespace hosttest {
namespace {

using thin::failure;
using thin::options;
using thin::out_format;

// parse_command_line on `args` (thin's own name goes first).
options parse(const std::vector<std::string>& args) {
  // `copies` is filled completely before a pointer into it is taken, because a later insertion
  // could reallocate and leave argv dangling. The strings are private to this call and writable,
  // as the char* of an argv requires. With {"-n", "3"} the parser gets argc 3 and argv "thin",
  // "-n", "3", null.
  std::vector<std::string> copies{"thin"};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : copies) argv.push_back(s.data());
  // The terminating null is what main's argv has at argv[argc]. It is not counted in argc, which
  // comes from `copies`, not from `argv`.
  argv.push_back(nullptr);
  return thin::parse_command_line(static_cast<int>(copies.size()), argv.data());
}

// "SUBJECT: MESSAGE" of the failure `f` throws, or "" when it throws none.
std::string refusal(const std::function<void()>& f, thin::exit_code expected = thin::exit_usage) {
  // Exceptions of other types pass through and fail the test that called, so a crash of that kind
  // is not mistaken for a refusal.
  try {
    f();
  } catch (const failure& e) {
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
    // return a string. A wrong exit code is thus recorded while the caller still gets the text to
    // compare.
    EXPECT_EQ(e.code(), expected) << e.what();
    // An empty subject still leaves the separator, giving ": needs INPUT and OUTPUT" as the
    // operand rows of the refusal table expect. A refusal is therefore at least ": " long and
    // cannot be confused with the "" of success.
    return e.subject() + ": " + e.what();
  }
  return "";
}

// An empty `part` is found in any string, so the Plan test looks at *c.says before calling this.
bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// --- what a command line means ---------------------------------------------------

struct meaning_case {
  // Becomes the last part of the test's name, so it has to be unique within its table and made of
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  // Runs only on options that parsed. Its EXPECT failures count against the row being tested.
  std::function<void(const options&)> check;
};
// Googletest finds this by argument type and prints the row's name. Without it a failure would
// show the raw bytes of the struct.
void PrintTo(const meaning_case& c, std::ostream* os) { *os << c.name; }

class Meaning : public ::testing::TestWithParam<meaning_case> {};

// One body serves the whole table: the row's arguments are parsed, then handed to its own check. A
// new command line needs a row and no new test.
TEST_P(Meaning, OptionsSayWhatTheCommandLineAsks) {
  options o;
  // ASSERT, because after a refusal `o` would still hold its initial values and the row's check
  // would report misleading differences.
  ASSERT_EQ(refusal([&] { o = parse(GetParam().args); }), "");
  GetParam().check(o);
}

using strings = std::vector<std::string>;

// The rows pair a command line with the fields it should change. The first row pins the defaults,
// so the others check just what their options touch.
const meaning_case meaning_cases[] = {
    {"defaults", {"in.png", "out.png"},
     [](const options& o) {
       EXPECT_EQ(o.what, options::action::run);
       EXPECT_EQ(o.operands, (strings{"in.png", "out.png"}));
       // The default limit equals the largest one a user can ask for, as the row with
       // --iterations=2147483647 shows. Only iterations_given tells the two apart, hence the check
       // on the next line.
       EXPECT_EQ(o.iterations_limit, INT32_MAX);
       EXPECT_FALSE(o.iterations_given);
       EXPECT_EQ(o.binarize.threshold, 128);
       EXPECT_FALSE(o.binarize.otsu || o.threshold_given || o.invert || o.dialog ||
                    o.single_core || o.quiet || o.verbose);
       EXPECT_FALSE(o.directory || o.format || o.plugin_path || o.settings_file ||
                    o.save_settings_file);
     }},
    {"iterations", {"-n", "3", "in.png", "out.png"},
     [](const options& o) {
       EXPECT_EQ(o.iterations_limit, 3);
       EXPECT_TRUE(o.iterations_given);
     }},
    {"iterations_largest", {"--iterations=2147483647", "in.png", "out.png"},
     [](const options& o) { EXPECT_EQ(o.iterations_limit, INT32_MAX); }},
    {"skeleton_is_limit_zero", {"--skeleton", "in.png", "out.png"},
     [](const options& o) {
       // --skeleton is stored as limit 0. It cannot be confused with a typed number, since "-n 0"
       // is refused in the table of refusals.
       EXPECT_EQ(o.iterations_limit, 0);
       EXPECT_TRUE(o.iterations_given);
     }},
    {"unambiguous_abbreviation", {"--sk", "--inv", "in.png", "out.png"},
     [](const options& o) {
       // "--sk" and "--inv" are each long enough to fit one option. The shorter "--i" fits both
       // --iterations and --invert and is refused below.
       EXPECT_EQ(o.iterations_limit, 0);
       EXPECT_TRUE(o.invert);
     }},
    {"letters_grouped", {"-qi1", "in.png", "out.png"},
     [](const options& o) { EXPECT_TRUE(o.quiet && o.invert && o.single_core); }},
    {"value_joined_to_its_letter", {"-n7", "-t90", "in.png", "out.png"},
     [](const options& o) {
       EXPECT_EQ(o.iterations_limit, 7);
       EXPECT_EQ(o.binarize.threshold, 90);
     }},
    {"threshold", {"-t", "200", "in.png", "out.png"},
     [](const options& o) {
       EXPECT_EQ(o.binarize.threshold, 200);
       // threshold_given records that the option was typed, which the value alone would not show
       // if someone typed the default 128.
       EXPECT_TRUE(o.threshold_given);
       EXPECT_FALSE(o.binarize.otsu);
     }},
    {"otsu", {"--otsu", "in.png", "out.png"},
     [](const options& o) {
       EXPECT_TRUE(o.binarize.otsu);
       EXPECT_FALSE(o.threshold_given);
     }},
    {"format_and_files", {"-f", "pbm", "--plugin", "p.so", "--settings", "s.txt",
                          "--save-settings", "k.txt", "--dialog", "-v", "in.png", "out"},
     [](const options& o) {
       EXPECT_EQ(o.format, out_format::pbm);
       EXPECT_EQ(o.plugin_path, "p.so");
       EXPECT_EQ(o.settings_file, "s.txt");
       EXPECT_EQ(o.save_settings_file, "k.txt");
       EXPECT_TRUE(o.dialog && o.verbose);
     }},
    {"format_tiff", {"--format=tiff", "in.png", "out"},
     [](const options& o) { EXPECT_EQ(o.format, out_format::tiff); }},
    {"batch", {"-d", "out", "a.png", "b.tif"},
     [](const options& o) {
       // With a directory, the operands are all inputs. The same two names without -d would be one
       // INPUT and one OUTPUT.
       EXPECT_EQ(o.directory, "out");
       EXPECT_EQ(o.operands, (strings{"a.png", "b.tif"}));
     }},
    {"batch_of_one", {"a.png", "--directory=out"},
     [](const options& o) { EXPECT_EQ(o.operands, strings{"a.png"}); }},
    {"standard_streams", {"-", "-"},
     [](const options& o) { EXPECT_EQ(o.operands, (strings{"-", "-"})); }},
    {"operands_after_double_dash", {"--", "-n", "-out.png"},
     [](const options& o) {
       // After "--" a leading dash means nothing: "-n" is the input's name here, and
       // iterations_given has to stay false.
       EXPECT_EQ(o.operands, (strings{"-n", "-out.png"}));
       EXPECT_FALSE(o.iterations_given);
     }},
    {"help_wins_over_what_follows", {"-h", "--bogus", "x"},
     [](const options& o) { EXPECT_EQ(o.what, options::action::help); }},
    {"version", {"-V"}, [](const options& o) { EXPECT_EQ(o.what, options::action::version); }},
    {"version_twice", {"-V", "--version"},
     [](const options& o) { EXPECT_EQ(o.what, options::action::version); }},
    {"about", {"--about"}, [](const options& o) { EXPECT_EQ(o.what, options::action::about); }},
    {"formats", {"--formats"},
     [](const options& o) { EXPECT_EQ(o.what, options::action::formats); }},
};
// The last argument names the tests by row, so that a failure reads Table/Meaning and the row's
// name instead of an index, and one row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Table, Meaning, ::testing::ValuesIn(meaning_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- command lines refused -------------------------------------------------------

struct refused_case {
  const char* name;
  std::vector<std::string> args;
  // Matched as a part of the refusal, so a row may give just the piece that matters, as "not
  // '2147483648'" does.
  const char* says;  // "SUBJECT: REASON", as thin prints it after "thin: "
};
void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

class Refused : public ::testing::TestWithParam<refused_case> {};

TEST_P(Refused, NamesTheOptionAsTypedAndWhy) {
  // The parsed options are dropped. If the line is accepted, `said` is "" and both expectations
  // below fail.
  const std::string said = refusal([] { parse(GetParam().args); });
  EXPECT_TRUE(contains(said, GetParam().says)) << said;
  EXPECT_TRUE(contains(said, " (see thin --help)")) << said;
}

// Unknown options and missing values are reported under the name typed, as "-n: needs a value".
// Bad values use the long name, so "-n +3" blames --iterations. For clashing options the subject
// does not follow the typing order: "--otsu -t 90" names --otsu, while "--formats --about" names
// --about, the later one.
const refused_case refused_cases[] = {
    // Options are named as typed, wherever getopt stopped.
    {"unknown_letter_first_in_a_group", {"-q", "-xq", "in.png", "out.png"},
     "-x: unknown option"},
    {"unknown_letter_late_in_a_group", {"-qx", "in.png", "out.png"}, "-x: unknown option"},
    {"unknown_long_option", {"--colour", "in.png", "out.png"}, "--colour: unknown option"},
    {"unknown_long_option_with_a_value", {"--colour=red", "in.png", "out.png"},
     "--colour: unknown option"},
    {"value_for_a_flag", {"--skeleton=1", "in.png", "out.png"}, "--skeleton: takes no value"},
    {"ambiguous_abbreviation", {"--i", "in.png", "out.png"},
     "--i: is ambiguous: --iterations, --invert"},
    {"missing_value_of_a_letter", {"in.png", "out.png", "-n"}, "-n: needs a value"},
    {"missing_value_of_a_long_option", {"in.png", "out.png", "--threshold"},
     "--threshold: needs a value"},
    {"signed_iteration_count", {"-n", "+3", "in.png", "out.png"},
     "--iterations: expects a whole number from 1 to 2147483647, not '+3'"},
    {"no_iteration", {"-n", "0", "in.png", "out.png"}, "--iterations: expects a whole number"},
    {"iterations_beyond_32_bits", {"-n", "2147483648", "in.png", "out.png"},
     "not '2147483648'"},
    {"iterations_with_blanks", {"-n", " 3", "in.png", "out.png"}, "not ' 3'"},
    {"bad_threshold", {"-t", "300", "in.png", "out.png"},
     "--threshold: expects a whole number from 1 to 255, not '300'"},
    {"unknown_format", {"-f", "gif", "in.png", "out.png"},
     "--format: expects png, tiff or pbm, not 'gif'"},
    {"version_with_an_operand", {"--version", "in.png"}, "in.png: unexpected with --version"},
    {"version_and_about", {"--version", "--about"},
     "--about: cannot be combined with --version"},
    {"about_and_formats", {"--formats", "--about"},
     "--about: cannot be combined with --formats"},
    {"skeleton_and_limit", {"-s", "-n", "4", "in.png", "out.png"},
     "--skeleton: cannot be combined with --iterations"},
    {"threshold_and_otsu", {"--otsu", "-t", "90", "in.png", "out.png"},
     "--otsu: cannot be combined with --threshold"},
    {"quiet_and_verbose", {"-q", "-v", "in.png", "out.png"},
     "--quiet: cannot be combined with --verbose"},
    {"no_operand", {}, ": needs INPUT and OUTPUT"},
    {"one_operand", {"in.png"}, ": needs INPUT and OUTPUT"},
    {"three_operands", {"a.png", "b.png", "c.png"},
     ": takes one INPUT and one OUTPUT; use --directory DIR for several inputs"},
    {"batch_without_input", {"-d", "out"}, "--directory: needs at least one INPUT"},
    {"batch_of_standard_input", {"a.png", "-", "-d", "out"},
     "-: standard input has no name to write under in --directory"},
};
INSTANTIATE_TEST_SUITE_P(Table, Refused, ::testing::ValuesIn(refused_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A refusal that stopped inside a group of letters leaves nothing behind for
// the next command line to trip over.
TEST(CommandLine, IsReadAfreshAfterARefusalInsideAGroupOfLetters) {
  // The refusal comes at 'x' with 'q' still unread. getopt keeps its place inside a group in
  // static state, and that place would point into strings freed when parse unwound.
  EXPECT_NE(refusal([] { parse({"-xq", "a.png", "b.png"}); }), "");
  options o;
  ASSERT_EQ(refusal([&] { o = parse({"a.png", "b.png"}); }), "");
  // A leftover 'q' from the refused group would show up here as quiet.
  EXPECT_FALSE(o.quiet);
  // Both names must be present: a scan resumed from the earlier position, rather than from the
  // first argument, could lose one.
  EXPECT_EQ(o.operands, (strings{"a.png", "b.png"}));
}

// Every option --help shows is one the parser knows, by its long and its
// short name.
TEST(OptionTable, EveryOptionInTheHelpIsKnown) {
  std::vector<std::string> names;
  // Rows read "  -n, --iterations N ..." or "      --dialog ...".
  const std::string help = thin::help_text();
  // Walks the help line by line; `end` sits on the newline and the next line starts just after it.
  // A last line without a newline ends at help.size(), which puts `from` past the end and stops
  // the loop.
  for (size_t from = 0, end; from < help.size(); from = end + 1) {
    end = help.find('\n', from);
    if (end == std::string::npos) end = help.size();
    const std::string line = help.substr(from, end - from);
    size_t at = 0;
    // In "  -n, --iterations N" the letter is at 2, the comma at 4 and the long name at 6. The
    // length test comes first because compare throws when its start lies beyond the string. It
    // also keeps position 6 valid for the compare further down.
    if (line.rfind("  -", 0) == 0 && line.size() > 5 && line.compare(4, 2, ", ") == 0) {
      names.push_back(line.substr(2, 2));
      at = 6;
    } else if (line.rfind("      --", 0) == 0) {
      at = 6;
    } else {
      continue;
    }
    // A row may give a letter without a long name; the letter has been collected already and there
    // is nothing more to take.
    if (line.compare(at, 2, "--") != 0) continue;
    // The name ends at a space or '=', so "--iterations N" gives "--iterations". If neither
    // follows, the count becomes huge and substr stops at the end of the line.
    names.push_back(line.substr(at, line.find_first_of(" =", at) - at));
  }
  // If the layout of the help changed, the loop would match few rows or none and the checks below
  // would pass on an empty list. This floor makes that a failure.
  ASSERT_GE(names.size(), 20u) << help;
  for (const std::string& name : names) {
    // A name on its own is often refused for another reason, such as a missing value or missing
    // operands. That is fine here; only the two refusals meaning that the name was not recognised
    // count.
    const std::string said = refusal([&] { parse({name}); });
    EXPECT_FALSE(contains(said, "unknown option")) << name << ": " << said;
    EXPECT_FALSE(contains(said, "ambiguous")) << name << ": " << said;
  }
}

// --- the jobs a command line plans -------------------------------------------------

struct planned {
  std::string input, output;  // relative to the scratch directory, or "-"
  out_format format;
};

struct plan_case {
  const char* name;
  // Prepares the scratch directory; answers the arguments.
  std::function<std::vector<std::string>(const scratch_dir&)> setup;
  std::vector<planned> jobs;  // when accepted
  // The empty default marks a row as accepted; such rows list `jobs` instead, and refused rows
  // leave `jobs` empty.
  const char* says = "";      // when refused: "SUBJECT: REASON", SUBJECT relative
};
void PrintTo(const plan_case& c, std::ostream* os) { *os << c.name; }

class Plan : public ::testing::TestWithParam<plan_case> {};

// The path as the test wrote it: the scratch directory's own prefix taken away.
std::string relative(const scratch_dir& dir, const std::string& path) {
  // Only the exact prefix goes, without tidying the rest: the scratch path followed by "/./a.png"
  // becomes "./a.png". Strings outside the directory, such as "-" or an option name, come back
  // unchanged.
  return path.rfind(dir.path() + "/", 0) == 0 ? path.substr(dir.path().size() + 1) : path;
}

// Planning and the checks main makes of the plan. Standard output is
// /dev/null meanwhile: a run on a terminal would have "-" refused.
std::vector<thin::job> plan_and_check(const std::vector<std::string>& args) {
  // Parsed before standard output is touched, so a usage refusal leaves nothing to undo.
  const options o = parse(args);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
  // Restored in a destructor because the calls below throw in every row that expects a planning
  // refusal. Otherwise the rest of the test program would print into /dev/null.
  struct restore {
    int fd;
    ~restore() {
      dup2(fd, STDOUT_FILENO);
      close(fd);
    }
  } restore_stdout{saved};
  std::vector<thin::job> jobs = thin::plan_jobs(o);
  thin::check_outputs(jobs);
  thin::check_settings_files(o, jobs);
  return jobs;
}

TEST_P(Plan, EachInputItsOutputAndFormatOrOneRefusal) {
  const plan_case& c = GetParam();
  scratch_dir dir;
  const std::vector<std::string> args = c.setup(dir);
  // Taken after setup, so the files and folders a row makes for itself are not counted as made by
  // planning.
  const std::vector<std::string> before = dir.entries();
  std::vector<thin::job> jobs;
  const std::string said = refusal([&] { jobs = plan_and_check(args); });
  if (*c.says) {
    const size_t colon = said.find(": ");
    // An accepted plan gives "", which has no separator; stopping here also keeps the substr calls
    // below from using npos.
    ASSERT_NE(colon, std::string::npos) << "accepted";
    // Only the subject is made relative. Paths inside the message keep the scratch prefix, which
    // is why the collision rows end at "that of" without naming the other file.
    const std::string relative_said = relative(dir, said.substr(0, colon)) + said.substr(colon);
    EXPECT_TRUE(contains(relative_said, c.says)) << relative_said;
  } else {
    ASSERT_EQ(said, "");
    // The loop indexes both lists by the same i, so a difference in length has to stop the test
    // first.
    ASSERT_EQ(jobs.size(), c.jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_EQ(relative(dir, jobs[i].input), c.jobs[i].input) << i;
      EXPECT_EQ(relative(dir, jobs[i].output), c.jobs[i].output) << i;
      EXPECT_EQ(jobs[i].format, c.jobs[i].format) << i;
    }
  }
  // Planning reads no file and makes nothing, not even DIR.
  EXPECT_EQ(dir.entries(), before);
}

// Makes the files named (relative to `d`, in existing folders), each a few bytes.
void touch(const scratch_dir& d, std::initializer_list<const char*> names) {
  // The content is no image, which is enough because planning opens no input. What matters is that
  // the name exists and can be identified as a file.
  for (const char* n : names) write_file(d / n, "x");
}

const char* const replaces = "its result would replace it";

// Rows create files only where existence or identity decides the outcome. Elsewhere the inputs are
// bare names, and planning accepts them without looking for them.
const plan_case plan_cases[] = {
    // The single form: --format, or '-' (PNG), or the extension.
    {"single_png", [](const scratch_dir& d) { return strings{d / "in.bmp", d / "out.png"}; },
     {{"in.bmp", "out.png", out_format::png}}},
    {"single_tiff_in_capitals",
     [](const scratch_dir& d) { return strings{d / "in.png", d / "out.TIF"}; },
     {{"in.png", "out.TIF", out_format::tiff}}},
    {"single_pbm", [](const scratch_dir& d) { return strings{d / "in.png", d / "out.pbm"}; },
     {{"in.png", "out.pbm", out_format::pbm}}},
    {"standard_output_is_png", [](const scratch_dir&) { return strings{"-", "-"}; },
     {{"-", "-", out_format::png}}},
    {"format_for_standard_output",
     [](const scratch_dir&) { return strings{"-f", "tiff", "-", "-"}; },
     {{"-", "-", out_format::tiff}}},
    {"format_for_a_name_without_one",
     [](const scratch_dir& d) { return strings{"-f", "pbm", d / "in.png", d / "result"}; },
     {{"in.png", "result", out_format::pbm}}},
    {"unknown_output_format",
     [](const scratch_dir& d) { return strings{d / "in.png", d / "out.jpg"}; },
     {},
     "out.jpg: unknown output format: use .png, .tif, .tiff or .pbm, or --format"},
    {"format_contradicts_the_extension",
     [](const scratch_dir& d) { return strings{"-f", "pbm", d / "in.png", d / "out.png"}; },
     {},
     "out.png: its extension says png, --format says pbm"},
    {"format_contradicts_the_extension_tiff",
     [](const scratch_dir& d) { return strings{"--format=png", d / "in.png", d / "out.TIFF"}; },
     {},
     "out.TIFF: its extension says tiff, --format says png"},
    {"output_is_a_directory",
     [](const scratch_dir& d) {
       mkdir((d / "results").c_str(), 0755);
       return strings{d / "in.png", d / "results"};
     },
     {},
     "results: is a directory; use -d"},
    // The batch form: DIR, the input's name, its extension kept when it
    // names an output format and replaced otherwise (or by --format's).
    {"batch_names",
     [](const scratch_dir& d) {
       // "d.jpg" and "scan" have no output extension and get .png. In ".hidden" the leading dot
       // starts the name rather than an extension, so the result is ".hidden.png".
       mkdir((d / "in").c_str(), 0755);
       return strings{"-d", d / "out", d / "in/a.png", d / "in/b.tif", d / "c.pbm", d / "d.jpg",
                      d / "scan", d / ".hidden"};
     },
     {{"in/a.png", "out/a.png", out_format::png},
      {"in/b.tif", "out/b.tif", out_format::tiff},
      {"c.pbm", "out/c.pbm", out_format::pbm},
      {"d.jpg", "out/d.png", out_format::png},
      {"scan", "out/scan.png", out_format::png},
      {".hidden", "out/.hidden.png", out_format::png}}},
    {"batch_with_a_format",
     [](const scratch_dir& d) {
       // The trailing slash of "out/" must not be doubled in the planned paths.
       return strings{"-f", "pbm", "-d", d / "out/", d / "a.png", d / "b.tif"};
     },
     {{"a.png", "out/a.pbm", out_format::pbm}, {"b.tif", "out/b.pbm", out_format::pbm}}},
    {"batch_one_file_named_twice",
     [](const scratch_dir& d) {
       // Two spellings of one file plan the same output twice. That is accepted, since both
       // results come from the same input, unlike the two different files in the next row.
       touch(d, {"a.png"});
       return strings{"-d", d / "out", d / "a.png", d.path() + "/./a.png"};
     },
     {{"a.png", "out/a.png", out_format::png}, {"./a.png", "out/a.png", out_format::png}}},
    {"batch_names_collide",
     [](const scratch_dir& d) {
       for (const char* sub : {"a", "b"}) mkdir((d / sub).c_str(), 0755);
       // The clash comes from "-f png": it turns both inputs into out/x.png. With their own
       // extensions kept they would be x.png and x.tif.
       touch(d, {"a/x.png", "b/x.tif"});
       return strings{d / "a/x.png", d / "b/x.tif", "-f", "png", "-d", d / "out"};
     },
     {},
     "b/x.tif: its result would overwrite that of"},
    {"batch_names_collide_by_their_extensions",
     [](const scratch_dir& d) { return strings{d / "x.jpg", d / "x.bmp", "-d", d / "out"}; },
     {},
     "x.bmp: its result would overwrite that of"},
    {"batch_directory_is_a_file",
     [](const scratch_dir& d) {
       touch(d, {"plain"});
       return strings{d / "in.png", "-d", d / "plain"};
     },
     {},
     "plain: not a directory"},
    {"batch_directory_without_a_name",
     [](const scratch_dir& d) { return strings{d / "in.png", "-d", ""}; },
     {},
     "--directory: needs a directory name"},
    // An output never replaces an input.
    {"batch_into_the_inputs_folder",
     [](const scratch_dir& d) {
       mkdir((d / "in").c_str(), 0755);
       touch(d, {"in/scan.png"});
       return strings{d / "in/scan.png", "-d", d / "in"};
     },
     {},
     replaces},
    {"single_through_a_link",
     [](const scratch_dir& d) {
       touch(d, {"scan.png"});
       // The link's target is relative to the link's own folder, so link.png leads to scan.png
       // beside it and writing the output would write the input.
       symlink("scan.png", (d / "link.png").c_str());
       return strings{d / "scan.png", d / "link.png"};
     },
     {},
     replaces},
    {"single_same_name",
     [](const scratch_dir& d) {
       touch(d, {"scan.png"});
       return strings{d / "scan.png", d / "scan.png"};
     },
     {},
     replaces},
    {"single_through_dot_dot",
     [](const scratch_dir& d) {
       // The two paths differ as text but lead to the same file, so comparing strings would not
       // find the clash.
       mkdir((d / "in").c_str(), 0755);
       touch(d, {"in/scan.png"});
       return strings{d / "in/scan.png", d / "in/../in/scan.png"};
     },
     {},
     replaces},
    {"single_through_a_hard_link",
     [](const scratch_dir& d) {
       touch(d, {"scan.png"});
       // Neither name is a link to the other, so resolving paths does not help; the two share just
       // their device and inode numbers.
       link((d / "scan.png").c_str(), (d / "hard.png").c_str());
       return strings{d / "hard.png", d / "scan.png"};
     },
     {},
     replaces},
    {"batch_into_the_folder_named_otherwise",
     [](const scratch_dir& d) {
       mkdir((d / "in").c_str(), 0755);
       touch(d, {"in/scan.png"});
       return strings{d / "in/scan.png", "-d", d.path() + "/./in/"};
     },
     {},
     replaces},
    // other/scan.png's result is in/scan.png, which the input in/alias.bmp names.
    {"batch_onto_another_input_through_a_link",
     [](const scratch_dir& d) {
       for (const char* sub : {"in", "other"}) mkdir((d / sub).c_str(), 0755);
       touch(d, {"in/scan.png", "other/scan.png"});
       // alias.bmp's own result would be in/alias.png, which harms nothing. The clash is between
       // the second job's output and the first job's input, so outputs have to be compared with
       // the inputs of other jobs too.
       symlink("scan.png", (d / "in/alias.bmp").c_str());
       return strings{d / "in/alias.bmp", d / "other/scan.png", "-d", d / "in"};
     },
     {},
     replaces},
    {"batch_through_a_linked_folder",
     [](const scratch_dir& d) {
       mkdir((d / "in").c_str(), 0755);
       touch(d, {"in/scan.png"});
       // Here the link is the output folder: alias/scan.png is in/scan.png, though no file named
       // is itself a link.
       symlink("in", (d / "alias").c_str());
       return strings{d / "in/scan.png", "-d", d / "alias"};
     },
     {},
     replaces},
    // A settings file neither takes an image's place nor shares a stream with one.
    {"settings_and_image_on_standard_output",
     [](const scratch_dir& d) { return strings{"--save-settings", "-", d / "in.png", "-"}; },
     {},
     "--save-settings: cannot write standard output, which OUTPUT '-' writes"},
    {"settings_and_image_from_standard_input",
     [](const scratch_dir& d) { return strings{"--settings", "-", "-", d / "out.png"}; },
     {},
     "--settings: cannot read standard input, which INPUT '-' reads"},
    {"settings_file_is_the_output",
     [](const scratch_dir& d) {
       // out.png does not exist yet, so the clash has to be found without an existing file to
       // identify.
       return strings{"--save-settings", d / "out.png", d / "in.png", d / "out.png"};
     },
     {},
     "out.png: is both the --save-settings file and an OUTPUT"},
    {"settings_file_is_an_input",
     [](const scratch_dir& d) {
       // The result goes to new/a.png and replaces nothing, which leaves the settings file as the
       // sole reason to refuse.
       touch(d, {"a.png"});
       return strings{"--save-settings", d / "a.png", d / "a.png", "-d", d / "new"};
     },
     {},
     "a.png: is an INPUT: --save-settings would replace it"},
    {"settings_on_standard_output_beside_a_file",
     [](const scratch_dir& d) {
       // "-" is allowed for both settings options at once, because the images here are files and
       // leave both standard streams free.
       return strings{"--save-settings", "-", "--settings", "-", d / "in.png", d / "out.png"};
     },
     {{"in.png", "out.png", out_format::png}}},
};
INSTANTIATE_TEST_SUITE_P(Table, Plan, ::testing::ValuesIn(plan_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a settings file's unknown keys --------------------------------------------------

TEST(NearestSettingsKey, IsTheFewestEditsAwayWithCaseFolded) {
  const struct {
    std::u16string name;
    std::u16string_view nearest;
  } cases[] = {
      {u"FilteringIterationLimit", u"FilteringIterationsLimit"},
      {u"filteringiterationslimt", u"FilteringIterationsLimit"},
      {u"ncore!enable", u"nCore!Enabled"},
      {u"nCore!ExecutionSise", u"nCore!ExecutionSize"},
      {u"nCore_KillSignal", u"nCore!KillSignal"},
      {u"Run-Local", u"Run_Local"},
      {u"Processing_Sise", u"Processing_Size"},
      {u"ProcessingPtr", u"Processing_Ptr"},
      {u"OutputImage1", u"OutputImage0"},
      {u"InputImageCnt", u"InputImageCount"},
      {u"MASK", u"Mask"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thin::nearest_settings_key(c.name), c.nearest)
        << std::string(c.name.begin(), c.name.end());
}

}  // namespace
}  // namespace hosttest
