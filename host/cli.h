// The command line of `thin`.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_io.h"

namespace thin {

struct options {
  enum class action { run, help, version, about, formats } what = action::run;
  std::vector<std::string> operands;  // INPUT OUTPUT, or INPUT... with --directory
  std::optional<std::string> directory;
  std::optional<out_format> format;
  int32_t iterations_limit = INT32_MAX;  // until an iteration deletes nothing
  bool iterations_given = false;         // -n or -s: wins over a --settings file
  bool dialog = false;
  bool invert = false;
  binarize_options binarize;
  bool threshold_given = false;  // -t: only meant for grey and colour input
  bool single_core = false;
  std::optional<std::string> plugin_path;
  std::optional<std::string> settings_file;       // --settings
  std::optional<std::string> save_settings_file;  // --save-settings
  bool quiet = false;
  bool verbose = false;
};

// Throws failure (usage) for a bad command line.
options parse_command_line(int argc, char** argv);
std::string help_text();

}  // namespace thin
