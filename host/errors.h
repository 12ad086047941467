// Exit codes of `thin` and the one exception that carries a failure to main.
#pragma once

#include <stdexcept>
#include <string>

namespace thin {

// Documented in --help and the README; scripts rely on them.
enum exit_code : int {
  exit_ok = 0,
  exit_processing_failed = 1,  // the plug-in failed, or the image is too large
  exit_usage = 2,              // bad command line
  exit_unreadable_input = 3,   // missing, empty, truncated or not an image
  exit_unwritable_output = 4,  // the output could not be written
  exit_plugin_unusable = 5,    // the plug-in does not load or lacks an operation
  exit_dialog_cancelled = 6,   // Cancel in the settings dialog
  // Ctrl-C (128 + SIGINT, as shells report it); after SIGTERM or SIGHUP,
  // main exits with 128 + that signal instead (interrupt_exit_status).
  exit_interrupted = 130,
};

// `subject` is what the message is about (a file name, the plug-in's path),
// printed first: "thin: SUBJECT: MESSAGE".
class failure : public std::runtime_error {
 public:
  failure(exit_code code, std::string subject, const std::string& message)
      : std::runtime_error(message), code_(code), subject_(std::move(subject)) {}
  exit_code code() const { return code_; }
  const std::string& subject() const { return subject_; }

 private:
  exit_code code_;
  std::string subject_;
};

}  // namespace thin
