// thin --version.
#pragma once

#include <string>
#include <vector>

namespace thin {

// Prints thin's version, the plug-in's filter and API versions, Leptonica's
// version and its image libraries on standard output. Answers the exit
// status: 0, or 5 (plug-in unusable) after printing the rest and one line
// on standard error when none of the `places` thin looks in loads (see
// plugin_places), so a script can tell a working installation from a broken one.
int print_version(const std::vector<std::string>& places, const std::string& no_places_reason);

}  // namespace thin
