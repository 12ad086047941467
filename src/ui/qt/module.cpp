// The module's C interface: finds or makes a QApplication for the call, then
// runs the settings dialog or the message box on the calling thread.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/qt/settings_form.h"
#include "ui/qt/thinning_ui.h"

#define THINNING_UI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One window at a time per process: a QApplication made for a call must not
// meet a second one from another thread. Recursive, because a host's event
// loop may call back into the plug-in on the same thread while a window is open.
std::recursive_mutex window_mutex;

thinning_ui_window_hook window_hook = nullptr;
void* window_hook_user = nullptr;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Whether Qt can find the platform plug-in whose file starts with `stem`.
bool platform_plugin_present(const char* stem) {
  QStringList dirs;
  for (const QString& d :
       QString::fromLocal8Bit(env("QT_PLUGIN_PATH")).split(u':', Qt::SkipEmptyParts))
    dirs << d + QStringLiteral("/platforms");
  const QString qpa = QString::fromLocal8Bit(env("QT_QPA_PLATFORM_PLUGIN_PATH"));
  if (!qpa.isEmpty()) dirs << qpa;
  dirs << QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms");
  const QStringList pattern{QStringLiteral("lib") + QLatin1String(stem) + QStringLiteral("*.so")};
  for (const QString& d : dirs)
    if (!QDir(d).entryList(pattern, QDir::Files).isEmpty()) return true;
  return false;
}

// Asks the X server itself, through the library Qt's xcb plug-in uses,
// because Qt ends the process when its platform cannot start.
bool x_server_answers() {
  void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (xcb == nullptr) return false;
  using connect_fn = void* (*)(const char*, int*);
  using has_error_fn = int (*)(void*);
  using disconnect_fn = void (*)(void*);
  auto connect = reinterpret_cast<connect_fn>(dlsym(xcb, "xcb_connect"));
  auto has_error = reinterpret_cast<has_error_fn>(dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<disconnect_fn>(dlsym(xcb, "xcb_disconnect"));
  bool ok = false;
  if (connect != nullptr && has_error != nullptr && disconnect != nullptr) {
    void* c = connect(nullptr, nullptr);
    ok = c != nullptr && has_error(c) == 0;
    if (c != nullptr) disconnect(c);
  }
  dlclose(xcb);
  return ok;
}

bool wayland_compositor_answers(const std::string& display) {
  std::string path = display;
  if (path.empty() || path[0] != '/') {
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    path = runtime + "/" + display;
  }
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Platforms that draw into memory only: a modal window there would wait
// for a user who can never see it. Only a window hook (a test) may drive one.
bool invisible_platform(const QString& name) {
  const QString first = name.section(u';', 0, 0).section(u':', 0, 0).trimmed();
  return first == QLatin1String("offscreen") || first == QLatin1String("minimal");
}

bool refuse_invisible(const QString& platform, std::string& why) {
  if (!invisible_platform(platform) || window_hook != nullptr) return false;
  why = "no display: the Qt platform '" + platform.toStdString() +
        "' shows no window a user could see";
  return true;
}

// The platforms Qt may try, in order ("" = Qt's own choice from
// QT_QPA_PLATFORM), or false with the reason when no display can be had.
bool choose_platforms(std::string& platforms, std::string& why) {
  const std::string chosen = env("QT_QPA_PLATFORM");
  const std::string x_display = env("DISPLAY");
  const std::string wl_display = env("WAYLAND_DISPLAY");
  if (!chosen.empty()) {
    if (refuse_invisible(QString::fromStdString(chosen), why)) return false;
    // An explicit choice, such as offscreen for tests, or a list Qt tries in
    // turn. Qt ends the process when none of them starts, so one must.
    std::vector<std::string> reasons;
    for (const QString& entry : QString::fromStdString(chosen).split(u';', Qt::SkipEmptyParts)) {
      const std::string name = entry.section(u':', 0, 0).trimmed().toStdString();
      if (name.empty()) continue;
      if (!platform_plugin_present(("q" + name).c_str()))
        reasons.push_back("Qt has no platform plug-in '" + name + "'");
      else if (name == "xcb" && !x_server_answers())
        reasons.push_back("the X display '" + x_display + "' cannot be opened");
      else if (name.rfind("wayland", 0) == 0 &&
               !wayland_compositor_answers(wl_display.empty() ? "wayland-0" : wl_display))
        reasons.push_back("the Wayland display '" + wl_display + "' does not answer");
      else {
        platforms.clear();  // Qt's own reading of QT_QPA_PLATFORM
        return true;
      }
    }
    why = "no display: QT_QPA_PLATFORM is '" + chosen + "': ";
    for (size_t i = 0; i < reasons.size(); ++i) why += (i ? "; " : "") + reasons[i];
    if (reasons.empty()) why += "it names no platform";
    return false;
  }
  if (x_display.empty() && wl_display.empty()) {
    why = "no display: DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are all unset";
    return false;
  }
  std::vector<std::string> usable;
  std::vector<std::string> reasons;
  if (!wl_display.empty()) {
    if (!platform_plugin_present("qwayland"))
      reasons.push_back("Qt's wayland platform plug-in is not installed");
    else if (!wayland_compositor_answers(wl_display))
      reasons.push_back("the Wayland display '" + wl_display + "' does not answer");
    else
      usable.push_back("wayland");
  }
  if (!x_display.empty()) {
    if (!platform_plugin_present("qxcb"))
      reasons.push_back("Qt's xcb platform plug-in is not installed");
    else if (!x_server_answers())
      reasons.push_back("the X display '" + x_display + "' cannot be opened");
    else
      usable.push_back("xcb");
  }
  if (usable.empty()) {
    why = "no display: ";
    for (size_t i = 0; i < reasons.size(); ++i) why += (i ? "; " : "") + reasons[i];
    return false;
  }
  // The session's own kind first.
  if (usable.size() == 2 && env("XDG_SESSION_TYPE") != "wayland") std::swap(usable[0], usable[1]);
  platforms = usable[0];
  for (size_t i = 1; i < usable.size(); ++i) platforms += ";" + usable[i];
  return true;
}

// The QApplication a window runs in: the host's, or one made for this call.
class application_scope {
 public:
  bool acquire(std::string& why) {
    if (QCoreApplication* existing = QCoreApplication::instance()) {
      if (qobject_cast<QApplication*>(existing) == nullptr) {
        why = "the host's Qt application is not a QApplication, which widgets need";
        return false;
      }
      if (existing->thread() != QThread::currentThread()) {
        why = "the host's QApplication runs on another thread";
        return false;
      }
      return !refuse_invisible(QGuiApplication::platformName(), why);
    }
    std::string platforms;
    if (!choose_platforms(platforms, why)) return false;
    args_ = {"thinning"};
    if (!platforms.empty()) {
      args_.push_back("-platform");
      args_.push_back(platforms);
    }
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    argc_ = static_cast<int>(args_.size());
    owned_ = std::make_unique<QApplication>(argc_, argv_.data());
    return true;
  }

 private:
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  int argc_ = 0;  // QApplication keeps a reference to it
  std::unique_ptr<QApplication> owned_;
};

void run_hook_when_shown(QWidget* window, int kind) {
  if (window_hook == nullptr) return;
  thinning_ui_window_hook hook = window_hook;
  void* user = window_hook_user;
  QPointer<QWidget> guard(window);
  // Queued, so it runs inside the modal loop once the window is up.
  QTimer::singleShot(0, window, [guard, kind, hook, user] {
    if (guard) hook(guard.data(), kind, user);
  });
}

void set_why(char* why, size_t why_size, const std::string& s) {
  if (why == nullptr || why_size == 0) return;
  const size_t n = std::min(s.size(), why_size - 1);
  std::memcpy(why, s.data(), n);
  why[n] = '\0';
}

}  // namespace

THINNING_UI_EXPORT int thinning_ui_abi_version() { return THINNING_UI_ABI_VERSION; }

THINNING_UI_EXPORT int thinning_ui_run_settings_dialog(FilterSpace::filtersettings* fs, char* why,
                                                       size_t why_size) {
  try {
    if (fs == nullptr) {
      set_why(why, why_size, "no settings record to edit");
      return THINNING_UI_UNAVAILABLE;
    }
    std::lock_guard lock(window_mutex);
    application_scope app;
    std::string reason;
    if (!app.acquire(reason)) {
      set_why(why, why_size, reason);
      return THINNING_UI_UNAVAILABLE;
    }
    bool cancelled = true;
    {
      FilterTemplate::SettingsForm form(fs);
      run_hook_when_shown(&form, THINNING_UI_SETTINGS_DIALOG);
      form.exec();  // only FilterCancelled counts, not the dialog's result
      cancelled = form.FilterCancelled;
    }
    return cancelled ? THINNING_UI_CANCELLED : THINNING_UI_APPLIED;
  } catch (const std::exception& e) {
    set_why(why, why_size, std::string("the settings dialog failed: ") + e.what());
  } catch (...) {
    set_why(why, why_size, "the settings dialog failed");
  }
  return THINNING_UI_UNAVAILABLE;
}

THINNING_UI_EXPORT int thinning_ui_show_message(const char16_t* text, char* why, size_t why_size) {
  try {
    std::lock_guard lock(window_mutex);
    application_scope app;
    std::string reason;
    if (!app.acquire(reason)) {
      set_why(why, why_size, reason);
      return THINNING_UI_UNAVAILABLE;
    }
    {
      QMessageBox box(QMessageBox::NoIcon, QString(),
                      text == nullptr ? QString() : QString::fromUtf16(text), QMessageBox::Ok);
      box.setWindowModality(Qt::ApplicationModal);
      run_hook_when_shown(&box, THINNING_UI_MESSAGE_BOX);
      box.exec();
    }
    return THINNING_UI_SHOWN;
  } catch (const std::exception& e) {
    set_why(why, why_size, std::string("the message box failed: ") + e.what());
  } catch (...) {
    set_why(why, why_size, "the message box failed");
  }
  return THINNING_UI_UNAVAILABLE;
}

THINNING_UI_EXPORT void thinning_ui_set_window_hook(thinning_ui_window_hook hook, void* user) {
  std::lock_guard lock(window_mutex);
  window_hook = hook;
  window_hook_user = user;
}
