// Checks made on the planned outputs before anything runs, so that a refused
// command line thins nothing, writes nothing and makes no directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "image_io.h"

namespace thin {

// Throws failure (usage) when an output would replace one of the run's own
// inputs: the same name, or the same file by device and inode (through
// links, hard links, other ways in).
void refuse_overwriting_inputs(const std::vector<std::string>& inputs,
                               const std::vector<std::string>& outputs);

// Throws failure (usage) when OUTPUT names a directory, or when `format`
// (-f) contradicts the format OUTPUT's extension names.
void check_single_output(const std::string& output, std::optional<out_format> format);

// Throws failure (usage) when `output` is "-" and standard output is a
// terminal: image bytes there help no one and may upset the terminal.
void refuse_terminal_output(const std::string& output);

// Makes the batch directory when it does not exist (its parent must).
// Throws failure (unwritable output) when it cannot.
void make_directory(const std::string& dir);

}  // namespace thin
