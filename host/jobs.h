// The jobs a command line asks for, each INPUT with its OUTPUT and format,
// planned and checked before any file is read, written or made.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "image_io.h"

namespace thin {

struct job {
  std::string input, output;
  out_format format;
};

// The jobs of a command line that runs. The single form: OUTPUT's format is
// --format, or '-' gives PNG, or its extension names it. The batch form: each
// INPUT's result goes into DIR under the INPUT's file name, its extension
// replaced by --format's (or by .png when it names no output format).
// Throws failure (usage) for a single OUTPUT that is a directory or whose
// format is unknown or contradicts --format, for a DIR that exists and is
// no directory, and for two INPUTs whose results would have one name.
std::vector<job> plan_jobs(const options& o);

// Throws failure (usage) when an output would replace one of the inputs or
// send image bytes to a terminal.
void check_outputs(const std::vector<job>& jobs);

// Throws failure (usage) when a settings file would take an image's place
// or share standard input or output with one.
void check_settings_files(const options& o, const std::vector<job>& jobs);

// The last part of a path.
std::string base_name(const std::string& path);

}  // namespace thin
