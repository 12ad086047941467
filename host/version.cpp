/*
 * Prints the version report and turns a failed plug-in load into the exit status. The failure is
 * kept as a copy, not rethrown. Leptonica's lines thus still come out before its message is
 * printed and its code returned.
 */
#include "version.h"

#include <leptonica/allheaders.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "errors.h"
#include "messages.h"
#include "plugin_host.h"

namespace thin {

int print_version(const std::vector<std::string>& places, const std::string& no_places_reason) {
  std::printf("thin %s\n", THIN_VERSION);
  std::optional<failure> trouble;
  try {
    const std::unique_ptr<plugin> p = load_first_plugin(places, no_places_reason);
    const plugin_identity id = p->identity();
    std::printf("plug-in: %s, filter version %d, API version %d\n", escaped(p->path()).c_str(),
                id.version, id.api_version);
  } catch (const failure& f) {
    // Stays empty when there were no places, which prints "nowhere to look".
    std::string tried;
    for (const std::string& place : places) tried += (tried.empty() ? "" : ", ") + escaped(place);
    std::printf("plug-in: not loaded (%s)\n", tried.empty() ? "nowhere to look" : tried.c_str());
    trouble = f;
  }
  // Both strings are Leptonica's allocations, ours to free.
  char* version = getLeptonicaVersion();
  char* libraries = getImagelibVersions();
  std::printf("Leptonica: %s\n", version ? version : "unknown");
  std::printf("image libraries: %s\n", libraries ? libraries : "unknown");
  lept_free(version);
  lept_free(libraries);
  // Buffered standard output goes out first, so the report precedes the error line where both
  // streams share a destination.
  std::fflush(stdout);
  if (!trouble) return exit_ok;
  print_message(trouble->subject(), trouble->what());
  return trouble->code();
}

}  // namespace thin
