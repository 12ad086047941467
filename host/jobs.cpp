/*
 * Turns the operands into input, output and format triples, then checks them against each other.
 * plan_jobs has to run first, as the two check functions work on its list. Problems are thrown as
 * usage failures, so a list that comes back has a format and an output name for each job. Nothing
 * here creates or writes a file.
 */
#include "jobs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "errors.h"
#include "job_checks.h"
#include "output_file.h"

namespace thin {

// "scans/a.png" gives "a.png"; a path without a slash comes back whole.
std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<job> plan_jobs(const options& o) {
  std::vector<job> jobs;
  if (!o.directory) {
    const std::string& out = o.operands[1];
    check_single_output(out, o.format);
    std::optional<out_format> f = o.format;
    // --format wins, and an unknown extension leaves `f` empty for the refusal below.
    if (!f) f = out == "-" ? std::optional(out_format::png) : format_from_extension(out);
    if (!f)
      throw failure(exit_usage, out,
                    "unknown output format: use .png, .tif, .tiff or .pbm, or --format");
    jobs.push_back({o.operands[0], out, *f});
    return jobs;
  }
  struct stat st = {};
  if (o.directory->empty()) throw failure(exit_usage, "--directory", "needs a directory name");
  // A missing DIR is made once every check has passed.
  if (stat(o.directory->c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw failure(exit_usage, *o.directory, "not a directory");
  } else if (errno != ENOENT) {
    // Errors other than a missing directory, such as a forbidden parent, stop the run here.
    throw failure(exit_usage, *o.directory, std::strerror(errno));
  }
  std::string dir = *o.directory;
  // back() needs a non-empty string, which the check for an empty name above ensures.
  if (dir.back() != '/') dir += '/';
  std::map<std::string, std::string> written_by;  // output -> the input whose result it is
  for (const std::string& in : o.operands) {
    std::string name = base_name(in);
    std::optional<out_format> f = o.format ? o.format : format_from_extension(name);
    // The name stays as it is only when its extension names an output format and --format is
    // absent: scan.tiff stays, scan.jpg becomes scan.png, and scan.tiff with --format tiff becomes
    // scan.tif.
    if (o.format || !f) {
      const auto dot = name.find_last_of('.');
      // Only the last extension goes, so a.v2.jpg becomes a.v2.png. A dot in first place starts a
      // hidden name, not an extension: .scan becomes .scan.png.
      if (dot != std::string::npos && dot > 0) name.erase(dot);
      f = f ? f : out_format::png;
      name += extension_of(*f);
    }
    // Two inputs of one name from different folders: the second result would
    // silently replace the first, so nothing runs.
    const auto [it, fresh] = written_by.emplace(dir + name, in);
    // emplace keeps the first input when the name is taken, so it->second is the earlier one. The
    // same file given twice is let through, as both results come from one image.
    if (!fresh && !same_file(it->second, in))
      throw failure(exit_usage, in,
                    "its result would overwrite that of " + it->second + " (both " + it->first +
                        ")");
    jobs.push_back({in, dir + name, *f});
  }
  return jobs;
}

void check_outputs(const std::vector<job>& jobs) {
  std::vector<std::string> inputs, outputs;
  for (const job& j : jobs) {
    inputs.push_back(j.input);
    outputs.push_back(j.output);
  }
  refuse_overwriting_inputs(inputs, outputs);
  for (const std::string& out : outputs) refuse_terminal_output(out);
}

// A settings file must not take an image's place, nor share a stream with one.
void check_settings_files(const options& o, const std::vector<job>& jobs) {
  // Both settings files are compared with each job, since any one of them may clash.
  for (const job& j : jobs) {
    if (o.settings_file && *o.settings_file == "-" && j.input == "-")
      throw failure(exit_usage, "--settings", "cannot read standard input, which INPUT '-' reads");
    if (!o.save_settings_file) continue;
    const std::string& keep = *o.save_settings_file;
    if (keep == "-" && j.output == "-")
      throw failure(exit_usage, "--save-settings",
                    "cannot write standard output, which OUTPUT '-' writes");
    if (keep != "-" && same_file(keep, j.output))
      throw failure(exit_usage, keep, "is both the --save-settings file and an OUTPUT");
    if (keep != "-" && same_file(keep, j.input))
      throw failure(exit_usage, keep, "is an INPUT: --save-settings would replace it");
  }
}

}  // namespace thin
