#include "version.h"

#include <leptonica/allheaders.h>

#include <cstdio>
#include <optional>

#include "errors.h"
#include "messages.h"
#include "plugin_host.h"

namespace thin {

int print_version(const std::string& plugin_path) {
  std::printf("thin %s\n", THIN_VERSION);
  std::optional<failure> trouble;
  try {
    const plugin p(plugin_path);
    const plugin_identity id = p.identity();
    std::printf("plug-in: %s, filter version %d, API version %d\n", escaped(p.path()).c_str(),
                id.version, id.api_version);
  } catch (const failure& f) {
    std::printf("plug-in: not loaded (%s)\n", escaped(plugin_path).c_str());
    trouble = f;
  }
  // Both strings are Leptonica's allocations, ours to free.
  char* version = getLeptonicaVersion();
  char* libraries = getImagelibVersions();
  std::printf("Leptonica: %s\n", version ? version : "unknown");
  std::printf("image libraries: %s\n", libraries ? libraries : "unknown");
  lept_free(version);
  lept_free(libraries);
  std::fflush(stdout);
  if (!trouble) return exit_ok;
  print_message(trouble->subject(), trouble->what());
  return trouble->code();
}

}  // namespace thin
