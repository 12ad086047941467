// The bridge to the Qt UI module (libthinning_ui.so), loaded from the
// plug-in's own folder the first time a window is needed, never before:
// silent runs and headless hosts never load a GUI toolkit.
#pragma once

#include <string>
#include <string_view>

namespace FilterSpace {
struct filtersettings;
}

namespace FilterTemplate {

// Shows a modal message box with an empty caption and one OK button. False
// when no window could be shown (module missing, no display); the caller
// then falls back to standard error.
bool ui_show_message_window(std::u16string_view text);

enum class dialog_result { applied, cancelled, unavailable };

// Runs the settings dialog modally on `fs`. `unavailable` when the module or
// a display cannot be had; `why` then says why in one line.
dialog_result ui_run_settings_dialog(FilterSpace::filtersettings* fs, std::string* why);

}  // namespace FilterTemplate
