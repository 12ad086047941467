// Loads the Qt UI module from the plug-in's own folder, once, on the first
// call that must show a window.
#include "ui/ui_module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "ui/qt/thinning_ui.h"

namespace FilterTemplate {

namespace {

struct ui_module {
  thinning_ui_run_settings_dialog_fn run_settings_dialog = nullptr;
  thinning_ui_show_message_fn show_message = nullptr;
  std::string error;  // why it is not there; empty when loaded
};

// The folder of the binary this code is linked into: the plug-in, or a test
// or host that links the core statically.
std::string own_folder() {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&own_folder), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0)
    return {};
  std::string path;
  if (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    path = map->l_name;
  } else {
    // The main program has no name in its link map.
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    path.assign(buf, static_cast<size_t>(n));
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

ui_module load() {
  ui_module m;
  const std::string folder = own_folder();
  if (folder.empty()) {
    m.error = "the plug-in's own folder cannot be found";
    return m;
  }
  const std::string file = folder + "/" THINNING_UI_MODULE_FILE;
  // Never closed: Qt cannot be unloaded safely once it has run.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = dlerror();
    m.error = "the settings dialog module cannot be loaded: " + std::string(e ? e : file);
    return m;
  }
  auto version =
      reinterpret_cast<thinning_ui_abi_version_fn>(dlsym(handle, THINNING_UI_SYM_ABI_VERSION));
  auto run = reinterpret_cast<thinning_ui_run_settings_dialog_fn>(
      dlsym(handle, THINNING_UI_SYM_RUN_SETTINGS_DIALOG));
  auto show =
      reinterpret_cast<thinning_ui_show_message_fn>(dlsym(handle, THINNING_UI_SYM_SHOW_MESSAGE));
  if (version == nullptr || run == nullptr || show == nullptr) {
    m.error = file + " is not the settings dialog module (functions missing)";
    return m;
  }
  if (version() != THINNING_UI_ABI_VERSION) {
    m.error = file + " belongs to another version of the plug-in";
    return m;
  }
  m.run_settings_dialog = run;
  m.show_message = show;
  return m;
}

// Loaded on first use; the initialisation of a function-local static runs
// once even when several threads arrive together.
const ui_module& module() {
  static const ui_module m = load();
  return m;
}

}  // namespace

bool ui_show_message_window(std::u16string_view text) {
  const ui_module& m = module();
  if (m.show_message == nullptr) return false;
  const std::u16string terminated(text);
  return m.show_message(terminated.c_str(), nullptr, 0) == THINNING_UI_SHOWN;
}

dialog_result ui_run_settings_dialog(FilterSpace::filtersettings* fs, std::string* why) {
  const ui_module& m = module();
  if (m.run_settings_dialog == nullptr) {
    if (why != nullptr) *why = m.error;
    return dialog_result::unavailable;
  }
  char reason[512] = "";
  switch (m.run_settings_dialog(fs, reason, sizeof reason)) {
    case THINNING_UI_APPLIED:
      return dialog_result::applied;
    case THINNING_UI_CANCELLED:
      return dialog_result::cancelled;
    default:
      if (why != nullptr) *why = reason;
      return dialog_result::unavailable;
  }
}

}  // namespace FilterTemplate
