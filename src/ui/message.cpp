#include "ui/message.h"

#include <atomic>
#include <cstdio>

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

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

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
