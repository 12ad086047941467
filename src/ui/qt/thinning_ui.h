// The C interface of the UI module (libthinning_ui.so). The plug-in loads the
// module with dlopen and finds these functions with dlsym, so the module's
// Qt stays out of every process that never shows a window.
//
// Each function returns when its window has closed, and may be called from
// any thread; a second caller waits until the first window has closed. When
// the calling thread has the host's QApplication, the window runs there.
// When the process has none, the module makes its own on a thread of its own
// (on first need; it lives until the process exits) and every window runs
// there while the caller waits. When no display can be had, nothing is shown
// and the answer says so: the module never aborts for want of a display.
#pragma once

#include <cstddef>

namespace FilterSpace {
struct filtersettings;
}

extern "C" {

// Bumped when a signature below changes; the loader refuses other versions.
#define THINNING_UI_ABI_VERSION 1

enum thinning_ui_result {
  THINNING_UI_UNAVAILABLE = -1,  // no window could be shown; `why` says why
  THINNING_UI_CANCELLED = 0,     // closed without Apply
  THINNING_UI_APPLIED = 1,       // closed with Apply
  THINNING_UI_SHOWN = 1,         // the message box was shown and closed
};

enum thinning_ui_window_kind {
  THINNING_UI_SETTINGS_DIALOG = 0,
  THINNING_UI_MESSAGE_BOX = 1,
};

// Called with the window (a QWidget*) once it is shown and its modal loop
// runs. Tests install one to drive the window; nothing else does.
typedef void (*thinning_ui_window_hook)(void* window, int kind, void* user);

typedef int (*thinning_ui_abi_version_fn)(void);
// Runs FilterTemplate::SettingsForm on `fs` modally: THINNING_UI_APPLIED,
// THINNING_UI_CANCELLED, or THINNING_UI_UNAVAILABLE with a NUL-terminated
// line in `why` (cut to why_size bytes; why may be null).
typedef int (*thinning_ui_run_settings_dialog_fn)(FilterSpace::filtersettings* fs, char* why,
                                                  size_t why_size);
// Shows `text` (NUL-terminated UTF-16) in a modal box with an empty caption
// and one OK button: THINNING_UI_SHOWN or THINNING_UI_UNAVAILABLE.
typedef int (*thinning_ui_show_message_fn)(const char16_t* text, char* why, size_t why_size);
// Installs (or, with null, removes) the hook for every later window.
typedef void (*thinning_ui_set_window_hook_fn)(thinning_ui_window_hook hook, void* user);

}  // extern "C"

// Symbol names, for dlsym.
#define THINNING_UI_SYM_ABI_VERSION "thinning_ui_abi_version"
#define THINNING_UI_SYM_RUN_SETTINGS_DIALOG "thinning_ui_run_settings_dialog"
#define THINNING_UI_SYM_SHOW_MESSAGE "thinning_ui_show_message"
#define THINNING_UI_SYM_SET_WINDOW_HOOK "thinning_ui_set_window_hook"
// The module's file name; the plug-in looks for it in its own folder.
#define THINNING_UI_MODULE_FILE "libthinning_ui.so"
