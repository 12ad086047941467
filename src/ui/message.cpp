#include "ui/message.h"

#include <atomic>
#include <cstdio>

#include "tree/utf.h"
#include "ui/ui_module.h"

namespace FilterTemplate {

namespace {

// Never destroyed, so a message shown while the process exits still works.
message_sink& stderr_sink() {
  static message_sink* sink = new stderr_message_sink;
  return *sink;
}
message_sink& window_sink() {
  static message_sink* sink = new window_message_sink;
  return *sink;
}

// Null stands for the default window sink, so set_message_sink can hand the
// default back as null and a guard restores it without knowing it.
std::atomic<message_sink*> current_sink{nullptr};

}  // namespace

std::string to_utf8(std::u16string_view text) { return FilterSpace::text_to_utf8(text); }

void stderr_message_sink::show(std::u16string_view text) {
  // One write per message, so messages from several threads do not interleave.
  std::string line = to_utf8(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void window_message_sink::show(std::u16string_view text) {
  if (!ui_show_message_window(text)) stderr_sink().show(text);
}

void recording_message_sink::show(std::u16string_view text) {
  std::lock_guard lock(mutex_);
  shown_.emplace_back(text);
}

std::vector<std::u16string> recording_message_sink::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void recording_message_sink::clear() {
  std::lock_guard lock(mutex_);
  shown_.clear();
}

void ShowMessage(std::u16string_view text) {
  message_sink* sink = current_sink.load(std::memory_order_acquire);
  (sink != nullptr ? *sink : window_sink()).show(text);
}

message_sink* set_message_sink(message_sink* sink) {
  return current_sink.exchange(sink, std::memory_order_acq_rel);
}

void use_stderr_messages() { set_message_sink(&stderr_sink()); }

}  // namespace FilterTemplate
