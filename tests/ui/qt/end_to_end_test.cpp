// The plug-in as a host loads it, showing its windows through the UI module
// it loads in turn. The test reaches the windows through the module's window
// hook and drives them with Qt Test, as a user would.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QWindow>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "support/host_tree.h"
#include "support/plugin_loader.h"
#include "thinning/keys.h"
#include "tree/xml_node.h"
#include "ui/qt/thinning_ui.h"

namespace {

namespace keys = FilterSpace::keys;
using FilterSpace::xml_node;

using window_driver = std::function<void(QWidget* window, int kind)>;

// The module the plug-in loads: the same file, so the same loaded instance.
struct ui_module {
  // Runs during static initialisation, where no test assertion can be made, so a failed load
  // merely leaves the pointers null and SetUp reports it.
  ui_module() {
    handle = dlopen(THINNING_UI_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    set_hook = reinterpret_cast<thinning_ui_set_window_hook_fn>(
        dlsym(handle, THINNING_UI_SYM_SET_WINDOW_HOOK));
    show_message =
        reinterpret_cast<thinning_ui_show_message_fn>(dlsym(handle, THINNING_UI_SYM_SHOW_MESSAGE));
  }
  void* handle = nullptr;  // never closed, as the plug-in never closes it
  thinning_ui_set_window_hook_fn set_hook = nullptr;
  thinning_ui_show_message_fn show_message = nullptr;
};

// Turns the module's plain function hook into a call of a std::function. The user pointer is the
// address of the fixture's driver, so that object has to live as long as the hook is set.
void run_driver(void* window, int kind, void* user) {
  auto* d = static_cast<window_driver*>(user);
  (*d)(static_cast<QWidget*>(window), kind);
}

uint8_t pixels[8];

// A test calls drive() first and create_with_dialog() second. The create call does not return
// until the window is finished with, so the driver has to press a button or close the window from
// inside the hook.
class EndToEnd : public testing::Test {
 public:
  static ui_module module;

 protected:
  void SetUp() override {
    ASSERT_NE(module.handle, nullptr) << dlerror();
    ASSERT_NE(module.set_hook, nullptr);
    create = plugin.filter<thinning_create_filter_settings_fn>(kCreateFilterSettings);
    ASSERT_NE(create, nullptr);
  }
  // The module outlives the test, so the hook must go before the driver it points to is destroyed
  // with the fixture.
  void TearDown() override { module.set_hook(nullptr, nullptr); }

  // Every window shown from now on is handed to `d` once it is up.
  void drive(window_driver d) {
    // The wrapper is stored in a member because the hook keeps its address. It counts the window
    // before calling d, so a window still counts when d gives up early on a failed assertion.
    driver = [this, d](QWidget* w, int kind) {
      ++windows;
      d(w, kind);
    };
    module.set_hook(&run_driver, &driver);
  }

  // A non-silent CreateFilterSettings on the host's tree; the returned tree
  // (if any) is kept in `returned`.
  intptr_t create_with_dialog(std::optional<int32_t> limit = std::nullopt) {
    xml_node host;
    testsupport::add_descriptor(host, keys::InputImage0, keys::InputPin, {8, 2, 4, pixels});
    // With no limit given the tag is left out altogether, and the dialog then starts at 0, as the
    // test that presses Right seven times and gets 7 shows.
    if (limit)
      host.XmlAddTag(keys::FilteringIterationsLimit).value = FilterSpace::format_int(*limit);
    // Owns the marshalled tree and keeps it alive until the call below has returned.
    const FilterSpace::marshalled_ptr sent(host.XML_Tree_Marshal());
    const intptr_t result = create(sent.get(), false);
    if (result != 0) {
      // The copy is made before the plug-in's own release function frees the memory. After that
      // the number returned is good for a comparison with 0 and must not be used as an address.
      returned = std::make_unique<xml_node>(reinterpret_cast<const uint8_t*>(result));
      plugin.release()(reinterpret_cast<void*>(result));
    }
    return result;
  }

  // When no tree came back the answer is "(none)", which cannot be mistaken for a number a test
  // expects.
  std::u16string returned_limit() const {
    std::u16string v = u"(none)";
    if (returned) returned->XmlGetChildValueByName(keys::FilteringIterationsLimit, v);
    return v;
  }

  // Declared first among the members and so destroyed last, after the tree and the driver.
  testsupport::loaded_plugin plugin;
  thinning_create_filter_settings_fn create = nullptr;
  window_driver driver;
  int windows = 0;
  std::unique_ptr<xml_node> returned;
};

// One instance serves all tests of the process, so a hook left set by one would be seen by the
// next.
ui_module EndToEnd::module;

template <typename W>
W* child(QWidget* window, const char* name) {
  W* w = window->findChild<W*>(QString::fromLatin1(name));
  // EXPECT and not ASSERT, because ASSERT can be used just in functions that return void.
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// Steps from wherever the slider stands, one per key press: seven presses from 0 give 7, two from
// 3 give 5.
void right(QWidget* window, int times) {
  auto* bar = child<QScrollBar>(window, "HScrollBarIterations");
  for (int i = 0; i < times; ++i) QTest::keyClick(bar, Qt::Key_Right);
}

void press(QWidget* window, const char* button) {
  QTest::mouseClick(child<QPushButton>(window, button), Qt::LeftButton);
}

TEST_F(EndToEnd, ApplyAfterSettingTheSliderTo7ReturnsLimit7) {
  drive([](QWidget* w, int kind) {
    EXPECT_EQ(kind, THINNING_UI_SETTINGS_DIALOG);
    EXPECT_EQ(w->objectName(), QStringLiteral("SettingsForm"));
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->isModal());
    right(w, 7);
    EXPECT_EQ(child<QScrollBar>(w, "HScrollBarIterations")->value(), 7);
    press(w, "ButtonApply");
  });
  // Without this check the application found after the call could not be put down to the module.
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_NE(create_with_dialog(), 0);
  EXPECT_EQ(windows, 1);
  EXPECT_EQ(returned_limit(), u"7");
  EXPECT_TRUE(returned->XmlIsChildExist(keys::OutputImage0));
  // The module's own application stays for the next window, on a thread of
  // its own, not the caller's.
  ASSERT_NE(QCoreApplication::instance(), nullptr);
  EXPECT_NE(QCoreApplication::instance()->thread(), QThread::currentThread());
}

// The slider is moved to 7 before Cancel, so the 0 shows that a changed setting does not turn a
// cancelled dialog into an accepted one.
TEST_F(EndToEnd, CancelAnswers0) {
  drive([](QWidget* w, int) {
    right(w, 7);
    press(w, "ButtonCancel");
  });
  EXPECT_EQ(create_with_dialog(), 0);
  EXPECT_EQ(windows, 1);
}

TEST_F(EndToEnd, ClosingTheWindowAnswers0) {
  drive([](QWidget* w, int) {
    QCloseEvent request;  // what the title bar's close box sends
    // Sent to the QWindow and not to the widget, so the request takes the same path through Qt as
    // one from the window system.
    QCoreApplication::sendEvent(w->windowHandle(), &request);
  });
  // The limit of 12 sent along makes no difference: a closed dialog gives back no tree, not the
  // old setting.
  EXPECT_EQ(create_with_dialog(12), 0);
  EXPECT_EQ(windows, 1);
}

TEST_F(EndToEnd, EscapeLeavesTheDialogOpenUntilApply) {
  drive([](QWidget* w, int) {
    QTest::keyClick(w, Qt::Key_Escape);
    // Return goes to the focused control, where it could press a button, or to the window if
    // nothing has the focus. The visibility check that follows catches either key closing the
    // dialog.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : w, Qt::Key_Return);
    EXPECT_TRUE(w->isVisible());
    press(w, "ButtonApply");
  });
  EXPECT_NE(create_with_dialog(5), 0);
  EXPECT_EQ(returned_limit(), u"5");
}

TEST_F(EndToEnd, ApplyUnmovedKeepsAnOutOfRangeLimit) {
  drive([](QWidget* w, int) {
    // The slider ends at 40, so 55 is shown as 40. Pressing Apply without moving it must still
    // give back 55, because the limit is written when the slider moves and not when the button is
    // pressed.
    EXPECT_EQ(child<QScrollBar>(w, "HScrollBarIterations")->value(), 40);
    press(w, "ButtonApply");
  });
  EXPECT_NE(create_with_dialog(55), 0);
  EXPECT_EQ(returned_limit(), u"55");
}

// Needs a process in which the module has made no application yet (CTest
// runs every test in a process of its own).
TEST_F(EndToEnd, TheHostsOwnQApplicationIsUsed) {
  if (QCoreApplication::instance() != nullptr) GTEST_SKIP() << "the module's application exists";
  // QApplication keeps a reference to argc and uses argv for its whole life, so these are declared
  // before it and destroyed after it. The name is an array because argv needs writable characters.
  int argc = 1;
  char name[] = "host";
  char* argv[] = {name, nullptr};
  QApplication host_app(argc, argv);
  drive([&](QWidget* w, int) {
    // The driver runs while the dialog is up, so this shows that the host's application serves the
    // window itself.
    EXPECT_EQ(QCoreApplication::instance(), &host_app);
    right(w, 2);
    press(w, "ButtonApply");
  });
  EXPECT_NE(create_with_dialog(3), 0);
  // The sent limit of 3 plus two steps to the right.
  EXPECT_EQ(returned_limit(), u"5");
  // The module must leave the host's application in place once the dialog has closed.
  EXPECT_EQ(QCoreApplication::instance(), &host_app);
}

// No window can be had: cancelled, with one line on standard error.
struct no_window {
  // Serves as the suffix of the test's name and also selects the case that needs a host
  // application.
  const char* name;
  // Run after the environment is saved and the hook is set, so it may change both.
  std::function<void()> arrange;
  // A piece of text that the line on standard error must contain.
  const char* reason;
};

class EndToEndNoWindow : public EndToEnd, public testing::WithParamInterface<no_window> {};

TEST_P(EndToEndNoWindow, CountsAsCancelledWithOneLine) {
  drive([](QWidget*, int) { ADD_FAILURE() << "no window was to be shown"; });
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    // The value is copied at once, since a later setenv or unsetenv may invalidate the pointer. An
    // unset variable is stored as nullopt, so that it is unset again afterwards and not left as an
    // empty string.
    const char* old = std::getenv(v);
    saved[v] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::unique_ptr<QCoreApplication> host_app;
  int argc = 1;
  char name[] = "host";
  char* argv[] = {name, nullptr};
  // A QCoreApplication cannot show widgets, yet it already takes the one application slot of the
  // process, so the module cannot make a QApplication of its own beside it.
  if (std::string(GetParam().name) == "HostWithoutWidgets")
    host_app = std::make_unique<QCoreApplication>(argc, argv);
  // Must follow drive(), because two of the cases take the hook away again.
  GetParam().arrange();

  // The capture spans the call alone, so the line count below is not upset by output from the
  // setup.
  testing::internal::CaptureStderr();
  const intptr_t result = create_with_dialog();
  const std::string err = testing::internal::GetCapturedStderr();

  // The environment is put back before anything is checked. The original values return whether or
  // not the expectations hold.
  for (auto& [v, old] : saved) {
    if (old)
      setenv(v.c_str(), old->c_str(), 1);
    else
      unsetenv(v.c_str());
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(windows, 0);
  EXPECT_NE(err.find("cancelled"), std::string::npos) << err;
  EXPECT_NE(err.find(GetParam().reason), std::string::npos) << err;
  // One newline in all means that the word "cancelled" and the reason stand on the same line, with
  // no extra output from Qt.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, EndToEndNoWindow,
    testing::Values(no_window{"NoDisplayAtAll",
                              [] {
                                // All three go, because any one of them could give Qt a platform
                                // to try.
                                unsetenv("QT_QPA_PLATFORM");
                                unsetenv("DISPLAY");
                                unsetenv("WAYLAND_DISPLAY");
                              },
                              "no display"},
                    no_window{"UnreachableXDisplay",
                              [] {
                                // With no platform named and no Wayland display, the X display set
                                // below is what is left to try.
                                unsetenv("QT_QPA_PLATFORM");
                                unsetenv("WAYLAND_DISPLAY");
                                setenv("DISPLAY", ":987", 1);
                              },
                              "':987' cannot be opened"},
                    // Qt would end the process: none of the platforms named can start.
                    no_window{"UnknownPlatformNamed",
                              [] { setenv("QT_QPA_PLATFORM", "bogus;nothing:opt", 1); },
                              "no platform plug-in 'bogus'; Qt has no platform plug-in 'nothing'"},
                    no_window{"PlatformNamedWithoutItsDisplay",
                              [] {
                                // Naming a platform must not bypass the check that its display can
                                // be reached.
                                setenv("QT_QPA_PLATFORM", "xcb", 1);
                                setenv("DISPLAY", ":987", 1);
                              },
                              "':987' cannot be opened"},
                    no_window{"HostWithoutWidgets", [] {}, "not a QApplication"},
                    // Nobody could ever close a window there.
                    no_window{"OffscreenWithoutAnyoneDrivingIt",
                              [] {
                                setenv("QT_QPA_PLATFORM", "offscreen", 1);
                                // Takes away the hook that drive() has just set. With nobody to
                                // press a button, an offscreen dialog would wait for ever, so it
                                // has to be refused.
                                EndToEnd::module.set_hook(nullptr, nullptr);
                              },
                              "'offscreen' shows no window"},
                    no_window{"MinimalWithoutAnyoneDrivingIt",
                              [] {
                                // The option after the colon has to be accepted as part of the
                                // setting, and the message repeats the setting whole.
                                setenv("QT_QPA_PLATFORM", "minimal:enable_fonts", 1);
                                EndToEnd::module.set_hook(nullptr, nullptr);
                              },
                              "'minimal:enable_fonts' shows no window"}),
    [](const testing::TestParamInfo<no_window>& p) { return std::string(p.param.name); });

// The decoder's message for an unreadable descriptor, in the module's box.
TEST_F(EndToEnd, UnreadableDescriptorShowsTheMessageBoxAndNoDialog) {
  drive([](QWidget* w, int kind) {
    EXPECT_EQ(kind, THINNING_UI_MESSAGE_BOX);
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("XmlToMyStruct - 0 - True"));
    EXPECT_EQ(box->windowTitle(), QString());
    EXPECT_TRUE(box->isModal());
    // Checked before the first button is taken from the list by index.
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->standardButton(box->buttons()[0]), QMessageBox::Ok);
    QTest::mouseClick(box->buttons()[0], Qt::LeftButton);
  });
  xml_node host;
  testsupport::add_descriptor(host, keys::InputImage0, keys::InputPin, {8, 2, 4, pixels});
  // The descriptor is complete until this line. Dropping the one child makes it unreadable and
  // brings up the message box.
  host.children[0]->XmlRemoveChildByName(keys::Stride);
  const FilterSpace::marshalled_ptr sent(host.XML_Tree_Marshal());
  EXPECT_EQ(create(sent.get(), false), 0);
  // The message box is the one window counted, so no settings dialog came before or after it.
  EXPECT_EQ(windows, 1);
}

TEST_F(EndToEnd, MessageBoxTakesAnyText) {
  ASSERT_NE(module.show_message, nullptr);
  drive([](QWidget* w, int) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral(u"Morfológiai vékonyítás – ő"));
    box->buttons()[0]->click();
  });
  // Calls the module directly, without the plug-in, so the text does not depend on what the
  // decoder would say.
  EXPECT_EQ(module.show_message(u"Morfológiai vékonyítás – ő", nullptr, 0), THINNING_UI_SHOWN);
  EXPECT_EQ(windows, 1);
}

}  // namespace

namespace {
// Hosts call from threads of their own choosing, one after another.
TEST_F(EndToEnd, DialogsRunOnWhicheverThreadCalls) {
  // Two rounds of two calls, the first from a new thread and the second from the test's own, make
  // the four windows counted at the end.
  drive([](QWidget* w, int) {
    right(w, 7);
    press(w, "ButtonApply");
  });
  for (int round = 0; round < 2; ++round) {
    intptr_t result = 0;
    std::thread host_thread([&] { result = create_with_dialog(); });
    // The join comes before the result and the returned tree are read, so they need no lock.
    host_thread.join();
    EXPECT_NE(result, 0);
    EXPECT_EQ(returned_limit(), u"7");
    // Dropped so that the next check cannot pass on the tree left by the thread's call.
    returned.reset();
    EXPECT_NE(create_with_dialog(), 0);
    EXPECT_EQ(returned_limit(), u"7");
  }
  EXPECT_EQ(windows, 4);
}
}  // namespace
