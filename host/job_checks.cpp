#include "job_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors.h"
#include "output_file.h"

namespace thin {

void refuse_overwriting_inputs(const std::vector<std::string>& inputs,
                               const std::vector<std::string>& outputs) {
  for (const std::string& out : outputs) {
    if (out == "-") continue;
    // Every output is compared with every input, not just its own job's. An output that does not
    // exist yet can match by name only, as there is no inode to compare.
    for (const std::string& in : inputs)
      if (in != "-" && same_file(out, in))
        throw failure(exit_usage, out,
                      out == in ? "is an INPUT too: its result would replace it"
                                : "is the INPUT " + in + ": its result would replace it");
  }
}

namespace {

// "out/nope" for "out/nope/deeper/" (trailing slashes are no folder of their
// own); "" when `dir` names no parent, which is then the current folder.
std::string parent_of(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const auto slash = dir.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  std::string parent = dir.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

const char* format_name(out_format f) {
  return f == out_format::png ? "png" : f == out_format::tiff ? "tiff" : "pbm";
}

}  // namespace

void check_single_output(const std::string& output, std::optional<out_format> format) {
  struct stat st = {};
  if (output != "-" && stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw failure(exit_usage, output, "is a directory; use -d");
  // `named` is empty for "-" and for an unknown extension, so out.dat with --format png passes,
  // while out.png with --format tiff is refused.
  const std::optional<out_format> named =
      output == "-" ? std::nullopt : format_from_extension(output);
  if (format && named && *format != *named)
    throw failure(exit_usage, output,
                  std::string("its extension says ") + format_name(*named) + ", --format says " +
                      format_name(*format) + "; drop one of them");
}

void refuse_terminal_output(const std::string& output) {
  // A pipe or a redirected file is no terminal and passes.
  if (output == "-" && isatty(STDOUT_FILENO) == 1)
    throw failure(exit_usage, "standard output",
                  "is a terminal, where image bytes are of no use; redirect it "
                  "(thin INPUT - > out.png) or name an OUTPUT file");
}

void make_directory(const std::string& dir) {
  struct stat st = {};
  if (stat(dir.c_str(), &st) == 0) return;  // its kind was checked when planning
  if (mkdir(dir.c_str(), 0777) == 0) return;
  const int why = errno;
  // Another process may have made it meanwhile; a dangling link is no directory.
  if (why == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  // Only the last folder is made: "No such file or directory" alone would not
  // say that it is the parent that is missing.
  const std::string parent = parent_of(dir);
  if (why == ENOENT && !parent.empty() && stat(parent.c_str(), &st) != 0 && errno == ENOENT)
    throw failure(exit_unwritable_output, dir,
                  "cannot make the directory: its parent " + parent +
                      " does not exist (thin makes only the last folder of DIR)");
  throw failure(exit_unwritable_output, dir,
                std::string("cannot make the directory: ") + std::strerror(why));
}

}  // namespace thin
