/*
 * Turns argv into an options value and builds the --help text, both driven by one table of option
 * rows so that the two cannot drift apart. Parsing lets getopt_long walk the arguments, stores
 * each value as it is met, and checks combinations and the operand count only after the walk, so
 * the order of options does not decide whether they conflict. Every refusal leaves as a failure
 * exception with the usage exit status, and nothing is printed here. The parser uses getopt's
 * global state (optind, opterr, optarg, optopt), so two threads must not parse at once.
 */
#include "cli.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "errors.h"
#include "plugin_host.h"

namespace thin {
namespace {

// Never returns, so callers can use it as the end of a branch. The subject is the option or
// operand at fault, and is empty when the complaint is about the number of operands.
[[noreturn]] void usage(const std::string& subject, const std::string& message) {
  throw failure(exit_usage, subject, message + " (see thin --help)");
}

// Both bounds are inclusive, and callers rely on them when they narrow the result: with hi =
// INT32_MAX the cast to int32_t loses nothing.
long parse_number(const char* option, const char* arg, long lo, long hi) {
  // strtol reports overflow only through errno and never clears it, so a stale value would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  // Digits only: strtol alone would also take leading blanks and a sign.
  const bool digits = arg[0] >= '0' && arg[0] <= '9';
  const long v = digits ? std::strtol(arg, &end, 10) : 0;
  // The digit test must come first: without a leading digit strtol is not called and end is still
  // null. With "12x" end stops at 'x', so trailing text is refused too.
  if (!digits || errno != 0 || *end != '\0' || v < lo || v > hi)
    usage(option, std::string("expects a whole number from ") + std::to_string(lo) + " to " +
                      std::to_string(hi) + ", not '" + arg + "'");
  return v;
}

// Numbering starts above every one-byte character, so these ids cannot collide with a short
// option's letter or with the '?' and ':' that getopt returns for errors.
enum long_only : int {
  opt_dialog = 256,
  opt_otsu,
  opt_plugin,
  opt_about,
  opt_formats,
  opt_settings,
  opt_save_settings,
};

// Names the option getopt stopped at, and why. A long option has been
// passed by then; a short one may sit in the middle of a group ("-xq").
[[noreturn]] void option_error(int argc, char** argv, bool missing_value,
                               const option* long_options) {
  const std::string last = optind > 0 && optind <= argc ? argv[optind - 1] : "";
  if (last.rfind("--", 0) == 0 && last.size() > 2) {
    // Cuts off an attached value, so "--quiet=yes" is looked up as "--quiet"; without '=' the
    // whole word is kept.
    const std::string name = last.substr(0, last.find('='));
    // The options the name abbreviates (only itself when written in full).
    std::vector<const option*> matches;
    for (const option* o = long_options; o->name != nullptr; ++o) {
      // A full name beats longer names that begin with it, as in getopt_long itself: "--format"
      // must not count as ambiguous because "--formats" exists.
      if (name == std::string("--") + o->name) {
        matches.assign(1, o);
        break;
      }
      if (std::string(o->name).rfind(name.substr(2), 0) == 0) matches.push_back(o);
    }
    // Null both when nothing matches and when several options do; the size of matches tells these
    // apart below.
    const option* named = matches.size() == 1 ? matches[0] : nullptr;
    // The option getopt complains of is this one (and not a short one in a
    // later group) when it names it, or when getopt found none at all.
    if (optopt == 0 || (named != nullptr && optopt == named->val)) {
      // The order of these tests matters. A missing value is known from getopt's answer; otherwise
      // a single named option can only have been given a value it does not take, as in
      // "--quiet=yes". What remains is an ambiguous or an unknown name.
      if (missing_value) usage(name, "needs a value");
      if (named != nullptr) usage(name, "takes no value");
      if (matches.size() > 1) {
        std::string list;
        for (const option* m : matches) list += std::string(list.empty() ? "--" : ", --") + m->name;
        usage(name, "is ambiguous: " + list);
      }
      usage(name, "unknown option");
    }
  }
  // Here the fault lies in a short option, and optopt holds its character: for "-xq" with x
  // unknown the message names "-x".
  std::string name = "-";
  if (optopt > ' ' && optopt < 127) {
    name += static_cast<char>(optopt);
  } else {  // not a letter one byte long: the whole group, as typed
    // While part of a group is unread, optind still points at that group; once getopt has finished
    // with it, the group is the argument before, kept in last.
    name = optind < argc && argv[optind][0] == '-' ? argv[optind] : last;
  }
  usage(name, missing_value ? "needs a value" : "unknown option");
}

// thin's options, each named once: the getopt tables and --help are made
// from this list. A row without a long name is a heading in --help.
struct option_row {
  const char* long_name;
  char short_name;   // 0: none
  int id;            // what getopt answers: the letter, or a long_only value
  const char* value;  // the value's name in --help; null: takes none
  const char* help;   // one or more lines, without the leading columns
};

// Rows appear in --help in this order. The id of a new row also needs a case in
// parse_command_line, or the option ends in the default branch and is reported as an error. Line
// breaks inside help carry no indentation, because help_text adds it.
constexpr option_row option_rows[] = {
    {nullptr, 0, 0, nullptr,
     "How far to thin (by default until an iteration deletes nothing, however many\n"
     "iterations that takes):"},
    {"iterations", 'n', 'n', "N", "stop after at most N iterations (N from 1 up)"},
    {"skeleton", 's', 's', nullptr,
     "the plug-in's own skeleton setting: at most 40\n"
     "iterations, which leaves shapes thicker than about\n"
     "80 pixels unfinished"},
    {"dialog", 0, opt_dialog, nullptr,
     "choose the limit in the plug-in's settings dialog:\n"
     "its slider runs from 0 (the skeleton setting, as -s)\n"
     "to 40 iterations and opens at -n's N (40 at most), at\n"
     "0 with -s, else at 40; Apply runs what it shows. To\n"
     "thin until nothing changes, leave out --dialog, -n\n"
     "and -s. Cancel ends the run with no output (exit\n"
     "status 6)"},
    {nullptr, 0, 0, nullptr, "Black and white:"},
    {"invert", 'i', 'i', nullptr, "white is the object, black the background"},
    {"threshold", 't', 't', "T", "grey levels below T (1 to 255, default 128) are black"},
    {"otsu", 0, opt_otsu, nullptr,
     "choose the threshold by Otsu's method instead\n"
     "(both only for grey and colour input; a 1-bit\n"
     "input gets a warning that they do nothing)"},
    {nullptr, 0, 0, nullptr, "Files and plug-in:"},
    {"directory", 'd', 'd', "DIR",
     "batch: write each INPUT's result into DIR under its\n"
     "own name (extension .png unless it is .tif/.tiff/.pbm);\n"
     "DIR is made when it does not exist but its parent does"},
    {"format", 'f', 'f', "FMT",
     "png, tiff or pbm: for '-', an OUTPUT whose extension\n"
     "names no format, and the batch form; one that\n"
     "contradicts OUTPUT's extension is refused"},
    {"single-core", '1', '1', nullptr,
     "run on one processor core (default: every core the\n"
     "process may use: its affinity, its cgroup's CPU quota,\n"
     "THINNING_NUM_THREADS, else OMP_NUM_THREADS)"},
    {"plugin", 0, opt_plugin, "PATH",
     "load this plug-in library and no other; without it thin\n"
     "tries the file THINNING_PLUGIN names (when set), then\n"
     "libthinning.so beside thin, then in " THIN_PLUGIN_RELATIVE_DIR "\n"
     "from thin's folder; the first that loads is used"},
    {"about", 0, opt_about, nullptr, "print the plug-in's identity and exit"},
    {"formats", 0, opt_formats, nullptr, "print the images the plug-in takes and gives, and exit"},
    {"save-settings", 0, opt_save_settings, "FILE",
     "keep the settings the plug-in completed for the first\n"
     "image in FILE (text), memory locations written as 0"},
    {"settings", 0, opt_settings, "FILE",
     "reuse such a file: its keys (\"FilteringIterationsLimit\",\n"
     "\"nCore!Enabled\", \"Run_Local\", ...) go to the plug-in;\n"
     "-n, -s and -1 still win, and keys holding image\n"
     "geometry or memory locations are ignored (and named,\n"
     "unless thin wrote the file itself); a key that is no\n"
     "settings key does nothing and gets a warning naming\n"
     "the nearest one"},
    {nullptr, 0, 0, nullptr, "Messages:"},
    {"quiet", 'q', 'q', nullptr, "no progress line and no summary on a terminal"},
    {"verbose", 'v', 'v', nullptr,
     "print the summary line even when standard error is\n"
     "not a terminal"},
    {"help", 'h', 'h', nullptr, "print this help and exit"},
    {"version", 'V', 'V', nullptr,
     "print thin's version, the plug-in's filter and API\n"
     "versions, Leptonica's and its image libraries', and\n"
     "exit; when the plug-in cannot be loaded, thin's and\n"
     "Leptonica's lines are still printed, with \"plug-in:\n"
     "not loaded\", and the exit status is 5"},
};

constexpr const char* help_head = R"(Usage: thin [OPTION]... INPUT OUTPUT
       thin [OPTION]... INPUT... -d DIR
Thins the black shapes of a black-and-white image down to lines (morphological
thinning), using the thinning plug-in. The lines are not always one pixel wide:
the thinning stops where none of its structuring elements matches any more,
which leaves some lines two pixels wide and some 2 x 2 blocks fully black.

INPUT may be any image Leptonica reads (PNG, TIFF including CCITT G4,
PBM/PGM/PPM, BMP, JPEG, ...); '-' reads standard input. Black is the object,
white the background. Grey and colour images are made black and white first.
OUTPUT's extension chooses its format: .png (1 bit), .tif/.tiff (G4), .pbm;
'-' writes PNG to standard output, which must not be a terminal. A multi-page
TIFF is thinned page by page into a multi-page TIFF. The output appears only
when it is complete: after a failure or a cancel an existing OUTPUT is left as
it was (a link's file is replaced, the link kept; a pipe or device is written
into). An OUTPUT that is one of the run's INPUTs (the same file, also through
a link) is refused before anything runs (exit status 2).
)";

// A raw string, so the \n, \t and \xHH in the text print as backslash sequences instead of
// becoming control characters. The newline it opens with leaves a blank line after the last option
// row.
constexpr const char* help_tail = R"(
On a terminal a progress line shows the time spent, a mark that turns as the
plug-in reports work, and the share of the current iteration done
("scan.png / 0:07, this iteration 63%"), fitted to the terminal's width. The
plug-in does not tell how many iterations have run or are left, so nothing
shows a share of the whole run: the iteration's share starts again at every
iteration, thousands of times on a thick shape. An image past 2^31 - 1 pixels,
thinned in tiles, shows its round and the tiles done in it instead
("huge.pbm / 0:41, round 3, tiles 120/400"). At the end one line per file
gives its size (each page's for several pages), the iteration limit, the
threshold that made grey or colour input black and white (-t's, 128, or the
one Otsu's method chose), the cores used, the time (without the time spent in
the dialog) and the object pixels before and after. Control characters in
file names are shown escaped (\n, \t, \xHH), so each message stays one line.
Ctrl-C, SIGTERM and SIGHUP stop the run within a fraction of a second and
write nothing (an output being written is removed); a second one ends thin at
once. A signal ignored when thin started (nohup) stays ignored.

Exit status:
  0  success
  1  processing failed (the plug-in failed, an image too large even for
     tiles, or memory ran out)
  2  bad command line (also: an unknown OUTPUT extension, several pages into
     PNG or PBM, OUTPUT is a directory or one of the INPUTs, --format
     contradicts OUTPUT's extension, binary output to a terminal)
  3  an input is missing, unreadable, empty, truncated or not an image,
     or the --settings file is missing, unreadable or not a settings file
  4  an output could not be written, or DIR could not be made
  5  the plug-in does not load or lacks an operation (also for --version)
  6  cancelled in the settings dialog
  130  interrupted by Ctrl-C; 143 by SIGTERM, 129 by SIGHUP (128 + the signal)
In the batch form thin goes on after a failed file and exits with the status
of the first failure (a signal or Cancel stops it); two inputs whose results
would have one name in DIR are refused before any is thinned (status 2).

Examples:
  thin scan.png skeleton.png
  thin -n 3 --invert photo.jpg thinner.tif
  thin --otsu pages.tif -d out/
  thin -f pbm - - < scan.pbm > lines.pbm
)";

}  // namespace

// Joins the head, one entry per row and the tail. Short and long-only options start with prefixes
// of equal width (eight characters), so the long names line up.
std::string help_text() {
  constexpr size_t help_column = 23;
  std::string text = help_head;
  for (const option_row& row : option_rows) {
    if (row.long_name == nullptr) {
      text += std::string("\n") + row.help + "\n";
      continue;
    }
    std::string left = row.short_name ? std::string("  -") + row.short_name + ", --"
                                      : std::string("      --");
    left += row.long_name;
    if (row.value) left += std::string(" ") + row.value;
    // A name too long for the column puts its help on the next line.
    if (left.size() + 2 > help_column) left += "\n" + std::string(help_column, ' ');
    else left += std::string(help_column - left.size(), ' ');
    std::string help = row.help;
    // Indents every continuation line of the help. The step of help_column + 1 moves past the
    // newline and the blanks just inserted, so the search resumes at the original text.
    for (size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += help_column + 1)
      help.insert(at + 1, help_column, ' ');
    text += left + help + "\n";
  }
  return text + help_tail;
}

namespace {

// getopt's tables, made once from option_rows.
struct getopt_tables {
  std::vector<option> long_options;
  std::string short_options = ":";  // ':' first: a missing value is told from an unknown option
  // From the present rows short_options becomes ":n:sit:d:f:1qvhV", where a ':' after a letter
  // means that it takes a value.
  getopt_tables() {
    for (const option_row& row : option_rows) {
      if (row.long_name == nullptr) continue;
      // The null third member makes getopt_long return row.id instead of storing it through a
      // pointer. The names are string literals, so they stay valid when the vector grows.
      long_options.push_back(
          {row.long_name, row.value ? required_argument : no_argument, nullptr, row.id});
      if (row.short_name) {
        short_options += row.short_name;
        if (row.value) short_options += ':';
      }
    }
    // The all-zero entry ends the array for getopt_long, and the loop in option_error stops at its
    // null name as well.
    long_options.push_back({nullptr, 0, nullptr, 0});
  }
};

const char* option_name(int id) {
  // Heading rows have id 0 and no name, so the null test keeps them from being returned as a name.
  for (const option_row& row : option_rows)
    if (row.long_name != nullptr && row.id == id) return row.long_name;
  return "";
}

}  // namespace

// Where an option with a value is repeated, the last one wins. Values are copied into the result,
// except that numbers and format names are converted and checked at once, so a bad one is reported
// before any conflict between options.
options parse_command_line(int argc, char** argv) {
  static const getopt_tables tables;
  const option* long_options = tables.long_options.data();
  options o;
  // These record what was typed, which the values alone cannot show: "-t 128" and no -t at all may
  // leave the same threshold. They are compared only after the loop.
  bool limit_given = false, skeleton = false, threshold_given = false;
  int action_id = 0;  // the option that chose o.what
  opterr = 0;  // our own messages
  optind = 0;  // not 1: glibc then starts afresh, also after a call that stopped inside "-xq"
  for (;;) {
    int index = 0;
    const int c = getopt_long(argc, argv, tables.short_options.c_str(), long_options, &index);
    if (c == -1) break;
    switch (c) {
      case 'n':
        // 0 is refused here because it stands for the plug-in's skeleton setting, which is chosen
        // with -s.
        o.iterations_limit =
            static_cast<int32_t>(parse_number("--iterations", optarg, 1, INT32_MAX));
        limit_given = true;
        break;
      case 's':
        skeleton = true;
        break;
      case opt_dialog:
        o.dialog = true;
        break;
      case 'i':
        o.invert = true;
        break;
      case 't':
        o.binarize.threshold = static_cast<int>(parse_number("--threshold", optarg, 1, 255));
        threshold_given = true;
        break;
      case opt_otsu:
        o.binarize.otsu = true;
        break;
      case 'd':
        o.directory = optarg;
        break;
      case 'f':
        o.format = format_from_name(optarg);
        if (!o.format)
          usage("--format", std::string("expects png, tiff or pbm, not '") + optarg + "'");
        break;
      case '1':
        o.single_core = true;
        break;
      case opt_plugin:
        o.plugin_path = optarg;
        break;
      case opt_settings:
        o.settings_file = optarg;
        break;
      case opt_save_settings:
        o.save_settings_file = optarg;
        break;
      case opt_about:
      case opt_formats:
      case 'V': {
        const auto what = c == opt_about     ? options::action::about
                          : c == opt_formats ? options::action::formats
                                             : options::action::version;
        // Each prints and exits: with two, one would be dropped unseen.
        if (o.what != options::action::run && o.what != what)
          usage(std::string("--") + option_name(c),
                std::string("cannot be combined with --") + option_name(action_id));
        o.what = what;
        action_id = c;
        break;
      }
      case 'q':
        o.quiet = true;
        break;
      case 'v':
        o.verbose = true;
        break;
      case 'h':
        // Help wins at once: whatever follows is neither parsed nor checked, while a mistake
        // before it has already thrown.
        o.what = options::action::help;
        return o;
      default:
        // Reached for ':' (a value is missing) and '?' (any other error); option_error throws, so
        // the loop never goes on after a bad option.
        option_error(argc, argv, c == ':', long_options);
    }
  }
  // glibc's getopt_long moves operands behind the options as it goes, so those typed between
  // options are found here too, in their typed order.
  for (int i = optind; i < argc; ++i) o.operands.emplace_back(argv[i]);

  if (limit_given && skeleton) usage("--skeleton", "cannot be combined with --iterations");
  // Tests limit_given because the default limit, INT32_MAX, is also above the slider's end and
  // must stay allowed with --dialog.
  if (o.dialog && limit_given && o.iterations_limit > dialog_largest_limit)
    usage("--iterations", "cannot be more than " + std::to_string(dialog_largest_limit) +
                              " with --dialog, whose slider stops there");
  // Must follow the checks above, since it overwrites the limit that -n may have set.
  if (skeleton) o.iterations_limit = 0;
  o.iterations_given = limit_given || skeleton;
  o.threshold_given = threshold_given;
  if (threshold_given && o.binarize.otsu) usage("--otsu", "cannot be combined with --threshold");
  if (o.quiet && o.verbose) usage("--quiet", "cannot be combined with --verbose");
  // The actions take no operands and return before the operand count is checked. Option conflicts
  // were tested earlier, so "--version -q -v" is still refused.
  if (o.what != options::action::run) {
    if (!o.operands.empty())
      usage(o.operands.front(), std::string("unexpected with --") + option_name(action_id));
    return o;
  }
  if (o.directory) {
    if (o.operands.empty()) usage("--directory", "needs at least one INPUT");
    // In this form each operand is an INPUT. A '-' is refused only here; in the two-operand form
    // it passes through unchanged.
    for (const std::string& in : o.operands)
      if (in == "-") usage("-", "standard input has no name to write under in --directory");
  } else if (o.operands.size() != 2) {
    if (o.operands.size() < 2) usage("", "needs INPUT and OUTPUT");
    usage("", "takes one INPUT and one OUTPUT; use --directory DIR for several inputs");
  }
  return o;
}

}  // namespace thin
