#include "cli.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "errors.h"

namespace thin {
namespace {

[[noreturn]] void usage(const std::string& subject, const std::string& message) {
  throw failure(exit_usage, subject, message + " (see thin --help)");
}

long parse_number(const char* option, const char* arg, long lo, long hi) {
  errno = 0;
  char* end = nullptr;
  // Digits only: strtol alone would also take leading blanks and a sign.
  const bool digits = arg[0] >= '0' && arg[0] <= '9';
  const long v = digits ? std::strtol(arg, &end, 10) : 0;
  if (!digits || errno != 0 || *end != '\0' || v < lo || v > hi)
    usage(option, std::string("expects a whole number from ") + std::to_string(lo) + " to " +
                      std::to_string(hi) + ", not '" + arg + "'");
  return v;
}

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
    const std::string name = last.substr(0, last.find('='));
    // The options the name abbreviates (only itself when written in full).
    std::vector<const option*> matches;
    for (const option* o = long_options; o->name != nullptr; ++o) {
      if (name == std::string("--") + o->name) {
        matches.assign(1, o);
        break;
      }
      if (std::string(o->name).rfind(name.substr(2), 0) == 0) matches.push_back(o);
    }
    const option* named = matches.size() == 1 ? matches[0] : nullptr;
    // The option getopt complains of is this one (and not a short one in a
    // later group) when it names it, or when getopt found none at all.
    if (optopt == 0 || (named != nullptr && optopt == named->val)) {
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
  std::string name = "-";
  if (optopt > ' ' && optopt < 127) {
    name += static_cast<char>(optopt);
  } else {  // not a letter one byte long: the whole group, as typed
    name = optind < argc && argv[optind][0] == '-' ? argv[optind] : last;
  }
  usage(name, missing_value ? "needs a value" : "unknown option");
}

}  // namespace

const char* help_text() {
  return R"(Usage: thin [OPTION]... INPUT OUTPUT
       thin [OPTION]... INPUT... -d DIR
Thins the black shapes of a black-and-white image down to lines one pixel
wide (morphological thinning), using the thinning plug-in.

INPUT may be any image Leptonica reads (PNG, TIFF including CCITT G4,
PBM/PGM/PPM, BMP, JPEG, ...); '-' reads standard input. Black is the object,
white the background. Grey and colour images are made black and white first.
OUTPUT's extension chooses its format: .png (1 bit), .tif/.tiff (G4), .pbm;
'-' writes PNG to standard output. A multi-page TIFF is thinned page by page
into a multi-page TIFF. The output appears only when it is complete: after a
failure or a cancel an existing OUTPUT is left as it was (a link's file is
replaced, the link kept; a pipe or device is written into).

How far to thin (by default until an iteration deletes nothing, however many
iterations that takes):
  -n, --iterations N   stop after at most N iterations (N from 1 up)
  -s, --skeleton       the plug-in's own skeleton setting: at most 40
                       iterations, which leaves shapes thicker than about
                       80 pixels unfinished
      --dialog         choose the limit in the plug-in's settings dialog;
                       Cancel ends the run with no output (exit status 6)

Black and white:
  -i, --invert         white is the object, black the background
  -t, --threshold T    grey levels below T (1 to 255, default 128) are black
      --otsu           choose the threshold by Otsu's method instead
                       (both only for grey and colour input)

Files and plug-in:
  -d, --directory DIR  batch: write each INPUT's result into DIR under its
                       own name (extension .png unless it is .tif/.tiff/.pbm)
  -f, --format FMT     png, tiff or pbm, whatever OUTPUT's extension says
                       (for '-' and the batch form)
  -1, --single-core    run on one processor core (default: every core)
      --plugin PATH    load this plug-in library and no other; without it thin
                       tries the file THINNING_PLUGIN names (when set), then
                       libthinning.so beside thin, then in )" THIN_PLUGIN_RELATIVE_DIR R"(
                       from thin's folder; the first that loads is used
      --about          print the plug-in's identity and exit
      --formats        print the images the plug-in takes and gives, and exit
      --save-settings FILE
                       keep the settings the plug-in completed for the first
                       image in FILE (text), memory locations written as 0
      --settings FILE  reuse such a file: its keys ("FilteringIterationsLimit",
                       "nCore!Enabled", "Run_Local", ...) go to the plug-in;
                       -n, -s and -1 still win, and keys holding image
                       geometry or memory locations are ignored (and named)

Messages:
  -q, --quiet          no progress bar and no summary on a terminal
  -v, --verbose        print the summary line even when standard error is
                       not a terminal
  -h, --help           print this help and exit
  -V, --version        print the version and exit

On a terminal a progress bar shows the current iteration; at the end one
line gives the input size, the time and the object pixels before and after.
Ctrl-C stops the run within a fraction of a second and writes nothing; a
second Ctrl-C ends thin at once.

Exit status:
  0  success
  1  processing failed (the plug-in failed, or the image is too large)
  2  bad command line
  3  an input is missing, unreadable, empty, truncated or not an image,
     or the --settings file is missing, unreadable or not a settings file
  4  an output could not be written
  5  the plug-in does not load or lacks an operation
  6  cancelled in the settings dialog
  130  interrupted by Ctrl-C
In the batch form thin goes on after a failed file and exits with the status
of the first failure; two inputs whose results would have one name in DIR
are refused before any is thinned (status 2).

Examples:
  thin scan.png skeleton.png
  thin -n 3 --invert photo.jpg thinner.tif
  thin --otsu pages.tif -d out/
  thin -f pbm - - < scan.pbm > lines.pbm
)";
}

options parse_command_line(int argc, char** argv) {
  static const option long_options[] = {
      {"iterations", required_argument, nullptr, 'n'},
      {"skeleton", no_argument, nullptr, 's'},
      {"dialog", no_argument, nullptr, opt_dialog},
      {"invert", no_argument, nullptr, 'i'},
      {"threshold", required_argument, nullptr, 't'},
      {"otsu", no_argument, nullptr, opt_otsu},
      {"directory", required_argument, nullptr, 'd'},
      {"format", required_argument, nullptr, 'f'},
      {"single-core", no_argument, nullptr, '1'},
      {"plugin", required_argument, nullptr, opt_plugin},
      {"about", no_argument, nullptr, opt_about},
      {"formats", no_argument, nullptr, opt_formats},
      {"settings", required_argument, nullptr, opt_settings},
      {"save-settings", required_argument, nullptr, opt_save_settings},
      {"quiet", no_argument, nullptr, 'q'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  options o;
  bool limit_given = false, skeleton = false, threshold_given = false;
  opterr = 0;  // our own messages
  optind = 1;
  for (;;) {
    int index = 0;
    const int c = getopt_long(argc, argv, ":n:sit:d:f:1qvhV", long_options, &index);
    if (c == -1) break;
    switch (c) {
      case 'n':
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
      case opt_formats: {
        const auto what = c == opt_about ? options::action::about : options::action::formats;
        // Each prints and exits: with both, one would be dropped unseen.
        if (o.what != options::action::run && o.what != what)
          usage("--about", "cannot be combined with --formats");
        o.what = what;
        break;
      }
      case 'q':
        o.quiet = true;
        break;
      case 'v':
        o.verbose = true;
        break;
      case 'h':
        o.what = options::action::help;
        return o;
      case 'V':
        o.what = options::action::version;
        return o;
      default:
        option_error(argc, argv, c == ':', long_options);
    }
  }
  for (int i = optind; i < argc; ++i) o.operands.emplace_back(argv[i]);

  if (limit_given && skeleton) usage("--skeleton", "cannot be combined with --iterations");
  if (skeleton) o.iterations_limit = 0;
  o.iterations_given = limit_given || skeleton;
  if (threshold_given && o.binarize.otsu) usage("--otsu", "cannot be combined with --threshold");
  if (o.quiet && o.verbose) usage("--quiet", "cannot be combined with --verbose");
  if (o.what != options::action::run) {
    if (!o.operands.empty()) usage(o.operands.front(), "unexpected with --about or --formats");
    return o;
  }
  if (o.directory) {
    if (o.operands.empty()) usage("--directory", "needs at least one INPUT");
    for (const std::string& in : o.operands)
      if (in == "-") usage("-", "standard input has no name to write under in --directory");
  } else if (o.operands.size() != 2) {
    if (o.operands.size() < 2) usage("", "needs INPUT and OUTPUT");
    usage("", "takes one INPUT and one OUTPUT; use --directory DIR for several inputs");
  }
  return o;
}

}  // namespace thin
