// Writing an output so that it appears complete or not at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace thin {

// Writes `bytes` to a temporary file beside `path` and renames it into place
// once complete, so a failure or a cancel never leaves a partial file and an
// existing `path` survives untouched. A link is followed: the file it names
// is replaced. "-" writes standard output; a device or pipe is written into
// as it is. Throws failure (unwritable output, or interrupted when Ctrl-C
// came first).
void write_output(const std::string& path, const std::vector<uint8_t>& bytes);

// Whether two names are one file: the same text, or both existing and one
// file on disk (through links, "./", another folder's way in).
bool same_file(const std::string& a, const std::string& b);

}  // namespace thin
