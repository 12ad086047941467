// The plug-in's windows on a real X server (a private Xvfb), answered with
// real input events from xdotool, called the way a threaded host calls:
// every call from a new thread of its own. The offscreen platform cannot
// show what this shows: a window that opens but never answers because Qt
// runs on a thread that is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/host_tree.h"
#include "support/plugin_loader.h"
#include "thinning/keys.h"
#include "tree/xml_node.h"

extern char** environ;

namespace {

namespace keys = FilterSpace::keys;
using FilterSpace::xml_node;
using namespace std::chrono_literals;

// Generous: they only catch hangs, on a slow machine too.
constexpr auto kCommandTimeout = 60s;
constexpr auto kCallTimeout = 120s;

const char* const kDialogTitle = "Morphological Thinning";

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && access((d + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

struct command_result {
  int status = -1;  // exit status; -1 when it timed out or did not start
  std::string out;
};

// Runs `args` (found on PATH) with standard output captured; kills it when
// it outlives `timeout`.
command_result run(const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = kCommandTimeout) {
  command_result r;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // no pipe of gtest's kept open
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool open = true;
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0)
      open = false;
    else
      r.out.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (open) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!open && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// A private X server on a display number of its own choosing.
class x_server {
 public:
  bool start(std::string& error) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);  // dup2 clears close-on-exec
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    const char* argv[] = {"Xvfb",  "-displayfd", "3",         "-nolisten", "tcp",
                          "-screen", "0",        "1280x1024x24", nullptr};
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr,
                                     const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (spawned != 0) {
      close(ready[0]);
      error = "Xvfb did not start";
      return false;
    }
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    pollfd p{ready[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&p, 1, 60000) > 0) {
      char buf[32];
      const ssize_t n = read(ready[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    close(ready[0]);
    if (number.find('\n') == std::string::npos) {
      error = "Xvfb reported no display";
      return false;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }

  ~x_server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

uint8_t pixels[8];

class X11Windows : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"Xvfb", "xdotool"})
      if (!on_path(tool)) missing_tool = tool;
    if (missing_tool != nullptr) return;
    // Killed at exit, after the module has destroyed its QApplication (its
    // handler is registered later, so it runs first): Qt ends a process
    // whose X server goes away under it.
    server = new x_server;
    std::atexit([] { delete server; });
    if (!server->start(server_error)) return;
    // Only the X server: whatever the calling environment names (the test
    // script's offscreen platform, a Wayland session) must not be chosen.
    setenv("DISPLAY", server->display().c_str(), 1);
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("WAYLAND_DISPLAY");
  }
  void SetUp() override {
    if (missing_tool != nullptr) GTEST_SKIP() << missing_tool << " is not installed";
    ASSERT_TRUE(server != nullptr && !server->display().empty()) << server_error;
    create = plugin.filter<thinning_create_filter_settings_fn>(kCreateFilterSettings);
    ASSERT_NE(create, nullptr);
  }

  // A non-silent CreateFilterSettings on a new thread, as a threaded host
  // makes it; the future holds the limit of the returned tree, or nothing
  // when the call answered 0.
  std::future<std::optional<std::u16string>> call_from_new_thread(const xml_node& tree) {
    auto sent = std::make_shared<FilterSpace::marshalled_ptr>(tree.XML_Tree_Marshal());
    std::packaged_task<std::optional<std::u16string>()> task([this, sent] {
      const intptr_t result = create(sent->get(), false);
      if (result == 0) return std::optional<std::u16string>();
      const xml_node returned(reinterpret_cast<const uint8_t*>(result));
      plugin.release()(reinterpret_cast<void*>(result));
      std::u16string limit = u"(none)";
      returned.XmlGetChildValueByName(keys::FilteringIterationsLimit, limit);
      return std::optional<std::u16string>(limit);
    });
    auto answer = task.get_future();
    std::thread(std::move(task)).detach();  // a hung call is reported, not joined
    return answer;
  }

  static std::unique_ptr<xml_node> host_tree(std::optional<int32_t> limit) {
    auto host = std::make_unique<xml_node>();
    testsupport::add_descriptor(*host, keys::InputImage0, keys::InputPin, {8, 2, 4, pixels});
    if (limit)
      host->XmlAddTag(keys::FilteringIterationsLimit).value = FilterSpace::format_int(*limit);
    return host;
  }

  // The one visible window whose title matches `name` (a regular
  // expression), once it is shown; empty if none came.
  static std::string wait_for_window(const std::string& name) {
    const command_result r =
        run({"xdotool", "search", "--sync", "--onlyvisible", "--name", name});
    std::istringstream lines(r.out);
    std::string first;
    std::getline(lines, first);
    return first;
  }

  // Every visible window of the module's application.
  static std::vector<std::string> visible_windows() {
    const command_result r = run({"xdotool", "search", "--onlyvisible", "--classname", "thinning"});
    std::vector<std::string> ids;
    std::istringstream lines(r.out);
    for (std::string id; std::getline(lines, id);) ids.push_back(id);
    return ids;
  }

  // Gives `window` the keyboard and types `keys` (xdotool key names) into it.
  static void type(const std::string& window, const std::vector<std::string>& keys) {
    ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", window}).status, 0);
    std::vector<std::string> args{"xdotool", "key", "--delay", "60"};
    args.insert(args.end(), keys.begin(), keys.end());
    ASSERT_EQ(run(args).status, 0);
  }

  // Clicks at (x, y) of the window's client area in design pixels (395 x
  // 100), scaled to its real size, which follows the font.
  static void click(const std::string& window, int x, int y) {
    const command_result g = run({"xdotool", "getwindowgeometry", "--shell", window});
    int width = 0, height = 0;
    std::istringstream lines(g.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
      if (line.rfind("HEIGHT=", 0) == 0) height = std::stoi(line.substr(7));
    }
    ASSERT_GT(width, 0) << g.out;
    ASSERT_EQ(run({"xdotool", "mousemove", "--sync", "--window", window,
                   std::to_string(x * width / 395), std::to_string(y * height / 100), "click",
                   "1"})
                  .status,
              0);
  }

  template <typename T>
  static bool answered(std::future<T>& f) {
    return f.wait_for(kCallTimeout) == std::future_status::ready;
  }

  static const char* missing_tool;
  static x_server* server;
  static std::string server_error;

  testsupport::loaded_plugin plugin;
  thinning_create_filter_settings_fn create = nullptr;
};

const char* X11Windows::missing_tool = nullptr;
x_server* X11Windows::server = nullptr;
std::string X11Windows::server_error;

const std::string kDialogName = std::string("^") + kDialogTitle + "$";

// One dialog answered by the keyboard from where its focus starts (Apply),
// and by a click on Apply when `click_apply`.
struct answer_case {
  const char* name;
  int32_t start;
  std::vector<std::string> keys;
  bool click_apply;
  std::optional<std::u16string> limit;  // of the returned tree; none: answered 0
};

const answer_case kAnswers[] = {
    // Right moves the focus like Tab: to Cancel, to the slider, then moves it.
    {"FiveRightsMoveTheSliderThree", 2,
     {"Right", "Right", "Right", "Right", "Right", "Tab", "space"}, false, u"5"},
    // Tab from the slider is Apply, Down from there Cancel; Space presses it.
    {"CancelAfterMovingTheSlider", 2, {"Tab", "Tab", "End", "Tab", "Down", "space"}, false,
     std::nullopt},
    // Up from Apply goes back to the slider without moving it; Left there moves it.
    {"ClickOnApplyAfterUpLeftLeft", 17, {"Up", "Left", "Left"}, true, u"15"},
};

// Every dialog from a new thread of its own, as a threaded host calls: each
// must answer, though the thread that opened the one before has ended.
TEST_F(X11Windows, DialogsFromNewThreadsAnswerEachTime) {
  for (const answer_case& c : kAnswers) {
    SCOPED_TRACE(c.name);
    auto answer = call_from_new_thread(*host_tree(c.start));
    const std::string w = wait_for_window(kDialogName);
    ASSERT_FALSE(w.empty()) << "the dialog did not open";
    type(w, c.keys);
    if (c.click_apply) click(w, 314 + 37, 10 + 11);
    ASSERT_TRUE(answered(answer)) << "the dialog did not answer";
    EXPECT_EQ(answer.get(), c.limit);
  }
  // The decoder's message for a descriptor without "Stride", from yet
  // another thread: a box without the dialog's title, closed with Return.
  auto tree = host_tree(std::nullopt);
  tree->children[0]->XmlRemoveChildByName(keys::Stride);
  auto answer = call_from_new_thread(*tree);
  std::vector<std::string> shown;
  for (int i = 0; i < 600 && shown.empty(); ++i) {
    shown = visible_windows();
    if (shown.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(shown.size(), 1u) << "the message box did not open";
  EXPECT_EQ(run({"xdotool", "getwindowname", shown[0]}).out.find(kDialogTitle),
            std::string::npos);
  type(shown[0], {"Return"});
  ASSERT_TRUE(answered(answer)) << "the message box did not close";
  EXPECT_EQ(answer.get(), std::nullopt);
  EXPECT_TRUE(visible_windows().empty());
}

// Two host threads at once: one window at a time, the second in its turn.
TEST_F(X11Windows, ASecondCallerWaitsUntilTheFirstWindowHasClosed) {
  auto first = call_from_new_thread(*host_tree(3));
  const std::string w1 = wait_for_window(kDialogName);
  ASSERT_FALSE(w1.empty());
  auto second = call_from_new_thread(*host_tree(9));
  EXPECT_EQ(second.wait_for(1s), std::future_status::timeout) << "it did not wait";
  EXPECT_EQ(visible_windows().size(), 1u);
  type(w1, {"space"});  // Apply
  ASSERT_TRUE(answered(first));
  EXPECT_EQ(first.get(), std::optional<std::u16string>(u"3"));
  const std::string w2 = wait_for_window(kDialogName);
  ASSERT_FALSE(w2.empty()) << "the second dialog did not open";
  type(w2, {"Tab", "space"});  // Cancel
  ASSERT_TRUE(answered(second));
  EXPECT_EQ(second.get(), std::nullopt);
}

// exit() while a dialog is open on the module's thread: the window closes,
// the thread ends, and the process exits with the status it chose.
TEST_F(X11Windows, ExitWhileADialogIsOpenIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, its own server
  EXPECT_EXIT(
      {
        auto answer = call_from_new_thread(*host_tree(4));
        if (wait_for_window(kDialogName).empty()) std::_Exit(3);
        alarm(120);  // a hang at exit ends in SIGALRM, not in the test's timeout
        std::exit(7);
      },
      testing::ExitedWithCode(7), "");
}

}  // namespace
