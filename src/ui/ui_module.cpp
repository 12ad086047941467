#include "ui/ui_module.h"

namespace FilterTemplate {

// Not built yet: no window can be shown.
bool ui_show_message_window(std::u16string_view) { return false; }

dialog_result ui_run_settings_dialog(FilterSpace::filtersettings*, std::string* why) {
  if (why != nullptr) *why = "the settings dialog is not built";
  return dialog_result::unavailable;
}

}  // namespace FilterTemplate
