// Messages for the user: the decoder's failure texts go through here. The
// default shows a modal window through the UI module and falls back to one
// line on standard error when no window can be had, so a headless process
// never blocks. Hosts without a user (thin) force standard error; tests
// install a recorder.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace FilterTemplate {

class message_sink {
 public:
  virtual ~message_sink() = default;
  // Shows one message; returns when it has been shown (for a window: closed).
  virtual void show(std::u16string_view text) = 0;
};

// Writes the text as one UTF-8 line to standard error.
class stderr_message_sink final : public message_sink {
 public:
  void show(std::u16string_view text) override;
};

// A modal message box with an empty caption and one OK button; standard
// error when the UI module or a display cannot be had.
class window_message_sink final : public message_sink {
 public:
  void show(std::u16string_view text) override;
};

// Keeps every text shown, in order. Safe to use from several threads.
class recording_message_sink final : public message_sink {
 public:
  void show(std::u16string_view text) override;
  std::vector<std::u16string> shown() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::u16string> shown_;
};

// Shows `text` through the current sink. Callable from any thread.
void ShowMessage(std::u16string_view text);

// Makes `sink` the current sink (null: the default window sink) and returns
// the previous one (null when that was the default). The sink must outlive
// its use; a call to ShowMessage that is already running keeps the old one.
message_sink* set_message_sink(message_sink* sink);

// For hosts and processes without a user: every message goes to standard
// error from now on, and no window is ever tried.
void use_stderr_messages();

// Installs a sink for a scope and puts the previous one back at its end.
class scoped_message_sink {
 public:
  explicit scoped_message_sink(message_sink& sink) : previous_(set_message_sink(&sink)) {}
  ~scoped_message_sink() { set_message_sink(previous_); }
  scoped_message_sink(const scoped_message_sink&) = delete;
  scoped_message_sink& operator=(const scoped_message_sink&) = delete;

 private:
  message_sink* previous_;
};

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::u16string_view text);

}  // namespace FilterTemplate
