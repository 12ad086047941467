// The plug-in as a host sees it: loaded with dlopen, reached only through
// the function pointers that filter_plugin_lookup hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image_io.h"
#include "interrupt.h"
#include "pixel_rows.h"
#include "settings_file.h"
#include "thinning/filter_plugin.h"
#include "tree/xml_node.h"

namespace thin {

struct plugin_identity {
  int32_t api_version = 0;
  std::string name;   // UTF-8
  std::string group;  // UTF-8
  int32_t version = 0;
  bool localisable = false;
};

// The plug-in's settings dialog offers limits from 0 (its skeleton setting:
// at most 40 iterations) to this; "until an iteration deletes nothing" is no
// place on its slider.
constexpr int32_t dialog_largest_limit = 40;

struct thinning_request {
  int32_t iterations_limit = INT32_MAX;  // INT32_MAX: until an iteration deletes nothing
  bool dialog = false;  // let the user choose the limit first, from where the slider shows it
  bool multi_core = true;                // "nCore!Enabled"
  bool show_progress = false;
  std::string label;      // the file, named in failures
  std::string bar_label;  // shown first on the progress line
  const settings_preset* preset = nullptr;   // keys to add before CreateFilterSettings
  std::optional<std::string> save_settings;  // where to keep the completed settings; cleared once saved
  double dialog_seconds = 0;  // added to for each dialog shown: the time it was open
};

class plugin {
 public:
  // Throws failure (plug-in unusable) when the library does not load or
  // lacks one of the operations a run needs.
  explicit plugin(const std::string& path);
  ~plugin();
  plugin(const plugin&) = delete;
  plugin& operator=(const plugin&) = delete;

  const std::string& path() const { return path_; }
  plugin_identity identity() const;
  // The supported-formats tree; throws failure when the plug-in gives none.
  std::unique_ptr<FilterSpace::xml_node> supported_formats() const;
  // Throws failure unless the plug-in takes and gives one 1-bit channel.
  void check_formats() const;

  // Thins `image` in place (the plug-in writes straight into its rows).
  // After a dialog, `request` carries the chosen limit and `dialog` is
  // cleared, so later pages reuse it. Throws failure: processing failed,
  // dialog cancelled, or interrupted.
  void thin(const plugin_rows& image, thinning_request& request) const;

  // For an image thinned in windows, before the first window: shows the
  // dialog and keeps the settings file as `thin` does for a whole image,
  // with `sample` (the first window) standing for the image. Throws as
  // `thin` does.
  void settle_for_windows(const bitmap& sample, thinning_request& request) const;
  // One window of such an image, thinned in place for at most `limit`
  // iterations with the request's preset, on one core unless `multi_core`.
  // `own` receives the call's progress, so calls may run at once on several
  // threads; all share the process's abort cell. No dialog, no bar. Throws
  // failure (processing failed) when the plug-in fails.
  void thin_window(uint8_t* bits, int32_t width, int32_t height, int32_t stride, int32_t limit,
                   const thinning_request& request, bool multi_core, host_cells& own) const;

 private:
  template <typename F>
  F member(const char* type, const char* name, bool required) const;
  intptr_t create_settings(FilterSpace::xml_node& tree, bool silent) const;
  // The settings `tree` completes to without a dialog; failure (processing
  // failed, for `subject`) when the plug-in gives none.
  std::unique_ptr<FilterSpace::xml_node> silent_settings(FilterSpace::xml_node& tree,
                                                         const std::string& subject) const;
  // The settings `root` (its descriptors in) completes to, as a run of
  // `request` needs them: the limit (one the dialog's slider shows, when it
  // is asked), the preset, the dialog, the core choice and the settings
  // file; afterwards `request` carries the chosen limit and asks for neither
  // again. An output buffer the plug-in allocated (not `own`, the host's
  // rows) is the caller's to release (release_output). Throws failure as
  // `thin` does.
  std::unique_ptr<FilterSpace::xml_node> complete_settings(FilterSpace::xml_node& root,
                                                           const plugin_rows& own,
                                                           thinning_request& request) const;
  void release(intptr_t array) const;
  // Releases the settings' output buffer unless it is `own`, the host's.
  void release_output(const FilterSpace::xml_node& settings, const plugin_rows& own) const;

  std::string path_;
  void* handle_ = nullptr;
  void* (*lookup_)(const char*, const char*) = nullptr;
  thinning_get_supported_formats_fn get_supported_formats_ = nullptr;
  thinning_create_filter_settings_fn create_filter_settings_ = nullptr;
  thinning_execute_filter_fn execute_filter_ = nullptr;
  thinning_release_array_fn release_array_ = nullptr;
};

// Where thin looks for the plug-in, in order: only `option` (--plugin) when
// given, since a user who names a file means that file; otherwise
// `environment` (THINNING_PLUGIN) when set and not empty, then beside the
// executable `exe` and in `relative_dir` from its folder. An empty `exe`
// (its location unknown) contributes no place.
std::vector<std::string> plugin_places(const std::optional<std::string>& option,
                                       const char* environment, const std::string& exe,
                                       const std::string& relative_dir);

// The first of `places` that loads. Throws failure (plug-in unusable) naming
// every place tried and why it failed; with one place, the plug-in's own
// failure. `no_places_reason` explains an empty list.
std::unique_ptr<plugin> load_first_plugin(const std::vector<std::string>& places,
                                          const std::string& no_places_reason);

}  // namespace thin
