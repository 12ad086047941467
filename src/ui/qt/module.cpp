// The module's C interface: runs the settings dialog or the message box in
// the host's QApplication when the calling thread has one, otherwise in the
// module's own, on a thread of its own, while the calling thread waits.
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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/qt/settings_form.h"
#include "ui/qt/thinning_ui.h"

#define THINNING_UI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One window at a time per process: a second caller waits its turn. Recursive,
// because a host's event loop may call back into the plug-in on the same
// thread while a window is open.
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

// Keeps a window from waiting for a user who can never see it; `hook` is
// the test's driver, if any.
bool refuse_invisible(const QString& platform, thinning_ui_window_hook hook, std::string& why) {
  if (!invisible_platform(platform) || hook != nullptr) return false;
  why = "no display: the Qt platform '" + platform.toStdString() +
        "' shows no window a user could see";
  return true;
}

constexpr const char* kEnded = "no display: the process is exiting";
constexpr const char* kNoDisplayVariables =
    "no display: DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are all unset";

// The platforms Qt may try, in order ("" = Qt's own choice from
// QT_QPA_PLATFORM), or false with the reason when no display can be had.
bool choose_platforms(thinning_ui_window_hook hook, std::string& platforms, std::string& why) {
  const std::string chosen = env("QT_QPA_PLATFORM");
  const std::string x_display = env("DISPLAY");
  const std::string wl_display = env("WAYLAND_DISPLAY");
  if (!chosen.empty()) {
    if (refuse_invisible(QString::fromStdString(chosen), hook, why)) return false;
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
    why = kNoDisplayVariables;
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

// A window to show: runs on the thread of the QApplication it shows in and
// returns a thinning_ui_result, with `why` set when it is UNAVAILABLE.
using window_job = std::function<int(std::string& why)>;
// The same, given the window hook in force when the call started.
using hooked_window_job =
    std::function<int(thinning_ui_window_hook hook, void* user, std::string& why)>;

// The module's own QApplication, on a thread of its own that lives as long
// as the module: Qt widgets must stay on the one thread their application was
// made on, and host threads come and go. Made on first need and never
// destroyed, so nothing of it runs among static destructors; at exit,
// shut_down() closes its windows and destroys its QApplication.
class ui_thread {
 public:
  static ui_thread& get() {
    static ui_thread* t = new ui_thread;
    return *t;
  }

  bool on_this_thread() {
    std::lock_guard lock(mutex_);
    return thread_.joinable() && std::this_thread::get_id() == thread_.get_id();
  }

  // Whether the QApplication the process has is this thread's. Callers hold
  // window_mutex, so it is not being made meanwhile.
  bool owns_application() {
    std::lock_guard lock(mutex_);
    return app_ != nullptr;
  }

  // Shutting down or shut down: no window will be shown any more.
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_ || stopping_;
  }

  // Runs `job` on the thread, making the thread and its QApplication first
  // when needed, and waits for it. One caller at a time (window_mutex).
  int run(const window_job& job, thinning_ui_window_hook hook, std::string& why) {
    request r;
    r.job = &job;
    r.hook = hook;
    std::unique_lock lock(mutex_);
    if (ended_ || stopping_) {
      why = kEnded;
      return THINNING_UI_UNAVAILABLE;
    }
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { main(); });
      // Before any Qt global the thread creates, so exit ends the thread
      // first; main() registers again after each window for the same reason.
      std::atexit(&shut_down_at_exit);
    }
    request_ = &r;
    wake_.notify_all();
    done_.wait(lock, [&] { return r.done; });
    request_ = nullptr;
    why = r.why;
    return r.result;
  }

 private:
  struct request {
    const window_job* job = nullptr;
    thinning_ui_window_hook hook = nullptr;  // for the choice of platform
    int result = THINNING_UI_UNAVAILABLE;
    std::string why;
    bool taken = false;
    bool done = false;
  };

  ui_thread() = default;

  static void shut_down_at_exit() { get().shut_down(); }

  // Closes any open window (its call answers as if cancelled), destroys the
  // QApplication on its own thread and waits until that is done. It runs
  // from exit() before Qt's globals are destroyed: it is registered again
  // after each window that may have made more of them, and the handler
  // registered last runs first. Idempotent. Takes no window_mutex: the
  // thread it waits for never needs it.
  void shut_down() {
    std::unique_lock lock(mutex_);
    if (ended_ || !thread_.joinable()) return;
    if (std::this_thread::get_id() == thread_.get_id()) {
      // exit() from inside a window (a hook): the thread cannot wait for itself.
      stopping_ = true;
      return;
    }
    stopping_ = true;
    if (app_ != nullptr)
      QMetaObject::invokeMethod(app_, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    wake_.notify_all();
    done_.wait(lock, [&] { return finished_; });
    thread_.detach();
    ended_ = true;
  }

  void main() {
    std::unique_ptr<QApplication> app;
    std::vector<std::string> args;
    std::vector<char*> argv;
    int argc = 0;  // QApplication keeps a reference to it
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || (request_ != nullptr && !request_->taken); });
      if (stopping_) break;
      request& r = *request_;
      r.taken = true;
      lock.unlock();
      std::string why;
      int result = THINNING_UI_UNAVAILABLE;
      try {
        std::string platforms;
        if (!app && choose_platforms(r.hook, platforms, why)) {
          args = {"thinning"};
          if (!platforms.empty()) args.insert(args.end(), {"-platform", platforms});
          argv.clear();
          for (std::string& a : args) argv.push_back(a.data());
          argv.push_back(nullptr);
          argc = static_cast<int>(args.size());
          app = std::make_unique<QApplication>(argc, argv.data());
          // The dialogs are this application's only windows, and closing one
          // must not end it.
          app->setQuitOnLastWindowClosed(false);
          std::lock_guard app_lock(mutex_);
          app_ = app.get();
        }
        bool stopping = false;
        {
          // From here on shut_down() sees app_ and ends any window's loop.
          std::lock_guard app_lock(mutex_);
          stopping = stopping_;
        }
        if (stopping) {
          why = kEnded;
        } else if (app) {
          // Qt makes more of its globals while the window comes up; exit
          // must end this thread before it destroys them (see shut_down).
          QTimer::singleShot(0, app.get(), [] { std::atexit(&shut_down_at_exit); });
          result = (*r.job)(why);
        }
        // deleteLater() calls of the window's widgets: no event loop runs
        // between windows to deliver them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      } catch (const std::exception& e) {
        why = std::string("the window failed: ") + e.what();
      } catch (...) {
        why = "the window failed";
      }
      std::atexit(&shut_down_at_exit);
      lock.lock();
      r.result = result;
      r.why = why;
      r.done = true;
      done_.notify_all();
    }
    // Stopping: a request not yet taken is answered, never left waiting.
    if (request_ != nullptr && !request_->taken) {
      request_->why = kEnded;
      request_->done = true;
      done_.notify_all();
    }
    app_ = nullptr;
    lock.unlock();
    app.reset();
    // Parked, not ended: Qt keeps its main thread's data (this thread's,
    // when the host never used Qt) until QtCore itself is unloaded, and frees
    // it a second time at exit if the thread has ended. The process ends it.
    lock.lock();
    finished_ = true;
    done_.notify_all();
    wake_.wait(lock, [] { return false; });
  }

  std::mutex mutex_;
  std::condition_variable wake_;  // a request or stopping_ for the thread
  std::condition_variable done_;  // a request answered, for its caller
  std::thread thread_;
  request* request_ = nullptr;
  QApplication* app_ = nullptr;  // set once made; for shut_down's exit()
  bool stopping_ = false;
  bool finished_ = false;  // the QApplication is gone; the thread is parked
  bool ended_ = false;
};

// Shows the window `job` builds: in the host's QApplication when it has one
// on the calling thread, otherwise on the module's own thread.
int show_window(const hooked_window_job& job, std::string& why) {
  ui_thread& ui = ui_thread::get();
  // A window opened from inside a window: the caller that waits for the
  // outer one holds window_mutex and nobody changes the hook meanwhile.
  if (ui.on_this_thread()) return job(window_hook, window_hook_user, why);
  std::lock_guard lock(window_mutex);
  const thinning_ui_window_hook hook = window_hook;
  void* const user = window_hook_user;
  const window_job with_hook = [&](std::string& w) { return job(hook, user, w); };
  if (!ui.ended() && !ui.owns_application()) {
    if (QCoreApplication* existing = QCoreApplication::instance()) {
      if (qobject_cast<QApplication*>(existing) == nullptr) {
        why = "the host's Qt application is not a QApplication, which widgets need";
        return THINNING_UI_UNAVAILABLE;
      }
      if (existing->thread() != QThread::currentThread()) {
        why = "the host's QApplication runs on another thread";
        return THINNING_UI_UNAVAILABLE;
      }
      return with_hook(why);
    }
    // Only the environment is read here: a Qt call on a host thread could
    // make that thread Qt's main thread before the module's own is made.
    if (env("QT_QPA_PLATFORM").empty() && env("DISPLAY").empty() &&
        env("WAYLAND_DISPLAY").empty()) {
      why = kNoDisplayVariables;
      return THINNING_UI_UNAVAILABLE;
    }
  }
  return ui.run(with_hook, hook, why);
}

void run_hook_when_shown(QWidget* window, int kind, thinning_ui_window_hook hook, void* user) {
  if (hook == nullptr) return;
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
  std::string reason;
  int result = THINNING_UI_UNAVAILABLE;
  try {
    if (fs == nullptr) {
      set_why(why, why_size, "no settings record to edit");
      return THINNING_UI_UNAVAILABLE;
    }
    result = show_window(
        [fs](thinning_ui_window_hook hook, void* user, std::string& w) {
          if (refuse_invisible(QGuiApplication::platformName(), hook, w))
            return int(THINNING_UI_UNAVAILABLE);
          FilterTemplate::SettingsForm form(fs);
          run_hook_when_shown(&form, THINNING_UI_SETTINGS_DIALOG, hook, user);
          form.exec();  // only FilterCancelled counts, not the dialog's result
          return int(form.FilterCancelled ? THINNING_UI_CANCELLED : THINNING_UI_APPLIED);
        },
        reason);
  } catch (const std::exception& e) {
    reason = std::string("the settings dialog failed: ") + e.what();
  } catch (...) {
    reason = "the settings dialog failed";
  }
  if (result == THINNING_UI_UNAVAILABLE) set_why(why, why_size, reason);
  return result;
}

THINNING_UI_EXPORT int thinning_ui_show_message(const char16_t* text, char* why, size_t why_size) {
  std::string reason;
  int result = THINNING_UI_UNAVAILABLE;
  try {
    const QString shown = text == nullptr ? QString() : QString::fromUtf16(text);
    result = show_window(
        [&shown](thinning_ui_window_hook hook, void* user, std::string& w) {
          if (refuse_invisible(QGuiApplication::platformName(), hook, w))
            return int(THINNING_UI_UNAVAILABLE);
          QMessageBox box(QMessageBox::NoIcon, QString(), shown, QMessageBox::Ok);
          box.setWindowModality(Qt::ApplicationModal);
          run_hook_when_shown(&box, THINNING_UI_MESSAGE_BOX, hook, user);
          box.exec();
          return int(THINNING_UI_SHOWN);
        },
        reason);
  } catch (const std::exception& e) {
    reason = std::string("the message box failed: ") + e.what();
  } catch (...) {
    reason = "the message box failed";
  }
  if (result == THINNING_UI_UNAVAILABLE) set_why(why, why_size, reason);
  return result;
}

THINNING_UI_EXPORT void thinning_ui_set_window_hook(thinning_ui_window_hook hook, void* user) {
  std::lock_guard lock(window_mutex);
  window_hook = hook;
  window_hook_user = user;
}
