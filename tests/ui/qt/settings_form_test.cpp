// The settings dialog, driven through its real widgets with Qt Test.
#include "ui/qt/settings_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QWindow>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "engine/filtersettings.h"

namespace {

using FilterSpace::filtersettings;
using FilterTemplate::SettingsForm;

const QString kSkeletonLabel = QStringLiteral(u"Aktuális beállítás: Skeleton létrehozása");

QString thinning_label(int v) {
  return QStringLiteral(u"Aktuális beállítás: Vékonyítás (max. %1 iteráció)").arg(v);
}

// Zero stands for the Skeleton setting and has a text of its own; other values are put into the
// thinning text. Callers pass the slider's value, so a limit of -3 is expected to read as 0.
QString label_for(int v) { return v == 0 ? kSkeletonLabel : thinning_label(v); }

// Where a part of the scroll bar (arrow, trough) lies, as its style draws it.
QPoint part_of(QScrollBar* bar, QStyle::SubControl part) {
  // Filled by hand from the bar's public getters, since the bar's own function for this is
  // protected. The style works out the thumb and the troughs from the range and position, so a
  // value left out would move the points the tests click.
  QStyleOptionSlider opt;
  opt.initFrom(bar);
  opt.orientation = bar->orientation();
  // initFrom copies the general widget state but not this flag, which styles use to tell the two
  // orientations apart.
  opt.state |= QStyle::State_Horizontal;
  opt.minimum = bar->minimum();
  opt.maximum = bar->maximum();
  opt.sliderPosition = bar->sliderPosition();
  opt.sliderValue = bar->value();
  opt.singleStep = bar->singleStep();
  opt.pageStep = bar->pageStep();
  opt.subControls = QStyle::SC_All;
  // The centre is used so that a click lands well inside the part whatever style is in use.
  return bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, part, bar).center();
}

class Dialog : public testing::Test {
 protected:
  void open(int32_t limit) {
    // Set before the form is built, because the form is given the record's address and opens with
    // the limit found there.
    record.IterationsLimit = limit;
    form = std::make_unique<SettingsForm>(&record);
    form->show();
    form->activateWindow();
    // Key presses and focus checks need a window that is shown and active, so both are waited for.
    // A failed wait ends open() but not the test that called it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  }
  QScrollBar* bar() const { return child<QScrollBar>("HScrollBarIterations"); }
  QPushButton* apply() const { return child<QPushButton>("ButtonApply"); }
  QPushButton* cancel() const { return child<QPushButton>("ButtonCancel"); }
  QLabel* setting() const { return child<QLabel>("LabelIterations"); }
  QLabel* info() const { return child<QLabel>("LabelInfo"); }

  template <typename W>
  W* child(const char* name) const {
    W* w = form->findChild<W*>(QString::fromLatin1(name));
    // Names the missing control in the failure, as the lookup goes by a string that the compiler
    // cannot check.
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  // Declared before the form, so it is destroyed after the form that points to it.
  filtersettings record;
  std::unique_ptr<SettingsForm> form;
};

struct opening {
  int32_t limit;
  // Separate from kept, because the slider can show a different number from the one in the record.
  int slider;
  QString label;
  int32_t kept;  // IterationsLimit while nothing moves
};

class DialogOpens : public Dialog, public testing::WithParamInterface<opening> {};

TEST_P(DialogOpens, WithTheSliderAndLabelOfTheLimit) {
  // For a limit of 55 the slider stands at 40 and the label says 40, while the record still holds
  // 55. Opening the dialog must not count as moving the slider.
  const opening& c = GetParam();
  open(c.limit);
  EXPECT_EQ(bar()->value(), c.slider);
  EXPECT_EQ(setting()->text(), c.label);
  EXPECT_EQ(record.IterationsLimit, c.kept);
  // The form starts out as cancelled, so a way of closing that sets nothing counts as a cancel.
  EXPECT_TRUE(form->FilterCancelled);
  EXPECT_FALSE(form->init);
  EXPECT_FALSE(form->MouseButtonDown);
  // The form works on the caller's record itself and not on a copy, which is how changes reach the
  // caller.
  EXPECT_EQ(form->FilterSetting, &record);
  // The label grows with its text.
  EXPECT_GE(setting()->width(), setting()->fontMetrics().horizontalAdvance(c.label));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, DialogOpens,
    testing::Values(
        opening{0, 0, kSkeletonLabel, 0}, opening{40, 40, thinning_label(40), 40},
        opening{1, 1, QStringLiteral(u"Aktuális beállítás: Vékonyítás (max. 1 iteráció)"), 1},
        opening{5, 5, QStringLiteral(u"Aktuális beállítás: Vékonyítás (max. 5 iteráció)"), 5},
        // Outside the range: the slider is clamped, the record kept.
        opening{55, 40, thinning_label(40), 55}, opening{-3, 0, kSkeletonLabel, -3},
        opening{INT32_MIN, 0, kSkeletonLabel, INT32_MIN}));

struct movement {
  const char* name;
  int32_t start;
  // Handed the bar once the dialog is open with the starting limit.
  std::function<void(QScrollBar*)> move;
  // Expected of the slider and the record alike, and the label is derived from it.
  int expected;
};

void click(QScrollBar* bar, QStyle::SubControl part, int times = 1) {
  // The point is worked out anew for each click, because the thumb has moved since the last one
  // and the troughs beside it have changed size.
  for (int i = 0; i < times; ++i) QTest::mouseClick(bar, Qt::LeftButton, {}, part_of(bar, part));
}

void key(QScrollBar* bar, Qt::Key k, int times = 1) {
  for (int i = 0; i < times; ++i) QTest::keyClick(bar, k);
}

class DialogSlider : public Dialog, public testing::WithParamInterface<movement> {};

TEST_P(DialogSlider, WritesTheLimitAndLabelBeforeAnyButton) {
  const movement& c = GetParam();
  open(c.start);
  c.move(bar());
  EXPECT_EQ(bar()->value(), c.expected);
  // Written as soon as the slider moves, with no button pressed yet. The form is still marked as
  // cancelled at this point.
  EXPECT_EQ(record.IterationsLimit, c.expected);
  EXPECT_EQ(setting()->text(), label_for(c.expected));
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->FilterCancelled);
}

// Moves stop at the ends: four Rights from 38 give 40, and five trough clicks from 37 also give
// 40, not 42. A limit outside the range moves from where the slider was clamped: 55 is shown as
// 40, so one Left gives 39 and not 54, and -3 is shown as 0, so one Right gives 1.
INSTANTIATE_TEST_SUITE_P(
    Moves, DialogSlider,
    testing::Values(
        movement{"ArrowsFrom3To0", 3,
                 [](QScrollBar* b) { click(b, QStyle::SC_ScrollBarSubLine, 3); }, 0},
        movement{"ArrowRight", 3, [](QScrollBar* b) { click(b, QStyle::SC_ScrollBarAddLine); }, 4},
        movement{"ArrowRightAtTheEnd", 40,
                 [](QScrollBar* b) { click(b, QStyle::SC_ScrollBarAddLine); }, 40},
        movement{"ArrowLeftAt0", 0, [](QScrollBar* b) { click(b, QStyle::SC_ScrollBarSubLine); },
                 0},
        movement{"TroughRightStepsByOne", 3,
                 [](QScrollBar* b) { click(b, QStyle::SC_ScrollBarAddPage); }, 4},
        movement{"TroughLeftStepsByOne", 30,
                 [](QScrollBar* b) { click(b, QStyle::SC_ScrollBarSubPage); }, 29},
        movement{"TroughToTheEnd", 37,
                 [](QScrollBar* b) { click(b, QStyle::SC_ScrollBarAddPage, 5); }, 40},
        movement{"KeyLeft", 3, [](QScrollBar* b) { key(b, Qt::Key_Left); }, 2},
        movement{"KeyRightTo40", 38, [](QScrollBar* b) { key(b, Qt::Key_Right, 4); }, 40},
        movement{"KeyHome", 3, [](QScrollBar* b) { key(b, Qt::Key_Home); }, 0},
        movement{"KeyEnd", 0, [](QScrollBar* b) { key(b, Qt::Key_End); }, 40},
        // A limit outside the range is replaced once the slider moves.
        movement{"OutOfRangeThenLeft", 55, [](QScrollBar* b) { key(b, Qt::Key_Left); }, 39},
        movement{"NegativeThenRight", -3, [](QScrollBar* b) { key(b, Qt::Key_Right); }, 1}),
    [](const testing::TestParamInfo<movement>& p) { return std::string(p.param.name); });

TEST_F(Dialog, DraggingTheThumbWritesWhereItStops) {
  open(0);
  const QPoint from = part_of(bar(), QStyle::SC_ScrollBarSlider);
  // Half the bar's width is about half of the range 0 to 40, so the slider should stop near 20.
  // The wide bounds of 10 and 30 allow for the arrows and the thumb, whose sizes depend on the
  // style.
  const QPoint to = from + QPoint(bar()->width() / 2, 0);
  QTest::mousePress(bar(), Qt::LeftButton, {}, from);
  QTest::mouseMove(bar(), to);
  QTest::mouseRelease(bar(), Qt::LeftButton, {}, to);
  EXPECT_GT(bar()->value(), 10);
  EXPECT_LT(bar()->value(), 30);
  // The record is compared with the slider and not with a fixed number, as the exact stop depends
  // on the style.
  EXPECT_EQ(record.IterationsLimit, bar()->value());
  EXPECT_EQ(setting()->text(), label_for(bar()->value()));
}

TEST_F(Dialog, ApplyWithoutMovingKeepsTheLimit) {
  open(17);
  // Apply hides the form without destroying it, so its fields can still be read afterwards.
  QTest::mouseClick(apply(), Qt::LeftButton);
  EXPECT_FALSE(form->FilterCancelled);
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(record.IterationsLimit, 17);
}

TEST_F(Dialog, ApplyKeepsAnOutOfRangeLimitNobodyMoved) {
  // Apply must not write the slider's value back, or the 55 would turn into the 40 that is shown.
  open(55);
  QTest::mouseClick(apply(), Qt::LeftButton);
  EXPECT_FALSE(form->FilterCancelled);
  EXPECT_EQ(record.IterationsLimit, 55);
}

TEST_F(Dialog, ApplyAfterMovingKeepsTheChoice) {
  open(0);
  // Seven steps of one from 0. The value is already in the record before Apply is pressed, and
  // Apply adds the flag that it was accepted.
  key(bar(), Qt::Key_Right, 7);
  QTest::mouseClick(apply(), Qt::LeftButton);
  EXPECT_FALSE(form->FilterCancelled);
  EXPECT_EQ(record.IterationsLimit, 7);
}

struct closing {
  const char* name;
  // Gets both the form and its Cancel button; a case uses the one it needs.
  std::function<void(SettingsForm*, QPushButton* cancel)> close;
};

class DialogCloses : public Dialog, public testing::WithParamInterface<closing> {};

TEST_P(DialogCloses, CancelledAfterTheSliderMoved) {
  open(3);
  key(bar(), Qt::Key_Right, 9);
  // Three plus nine steps. The record has changed before the window closes, so a caller has to go
  // by FilterCancelled, not by the record, to tell whether the choice stands.
  ASSERT_EQ(record.IterationsLimit, 12);
  GetParam().close(form.get(), cancel());
  EXPECT_FALSE(form->isVisible());
  EXPECT_TRUE(form->FilterCancelled);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DialogCloses,
    testing::Values(closing{"Cancel", [](SettingsForm*,
                                         QPushButton* c) { QTest::mouseClick(c, Qt::LeftButton); }},
                    closing{"CancelBySpace",
                            [](SettingsForm*, QPushButton* c) {
                              // Space presses the button that has the focus, and the dialog opens
                              // with the focus on Apply.
                              c->setFocus();
                              QTest::keyClick(c, Qt::Key_Space);
                            }},
                    // What the title bar's close box sends.
                    closing{"TitleBarClose",
                            [](SettingsForm* f, QPushButton*) {
                              // The window system's close request arrives at the window.
                              QCloseEvent request;
                              // Goes to the window handle, unlike the last case, which calls
                              // close() on the widget; both have to end as cancelled.
                              QCoreApplication::sendEvent(f->windowHandle(), &request);
                            }},
                    closing{"Close", [](SettingsForm* f, QPushButton*) { f->close(); }}),
    [](const testing::TestParamInfo<closing>& p) { return std::string(p.param.name); });

struct unbound_key {
  const char* name;
  Qt::Key key;
  const char* focus;  // object name of the focused control
};

class DialogKeys : public Dialog, public testing::WithParamInterface<unbound_key> {};

TEST_P(DialogKeys, LeaveTheWindowOpen) {
  const unbound_key& c = GetParam();
  open(5);
  QWidget* focus = child<QWidget>(c.focus);
  focus->setFocus();
  // A control that refused the focus would make the case test something else without notice.
  ASSERT_EQ(QApplication::focusWidget(), focus);
  // The key goes to the focused control and then to the window itself, since either of them could
  // act on it.
  QTest::keyClick(focus, c.key);
  QTest::keyClick(form.get(), c.key);
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->FilterCancelled);
  // Neither key may move the slider either.
  EXPECT_EQ(record.IterationsLimit, 5);
}

INSTANTIATE_TEST_SUITE_P(
    EscapeAndEnter, DialogKeys,
    testing::Values(unbound_key{"EscapeOnApply", Qt::Key_Escape, "ButtonApply"},
                    unbound_key{"EscapeOnSlider", Qt::Key_Escape, "HScrollBarIterations"},
                    unbound_key{"ReturnOnApply", Qt::Key_Return, "ButtonApply"},
                    unbound_key{"EnterOnApply", Qt::Key_Enter, "ButtonApply"},
                    unbound_key{"ReturnOnCancel", Qt::Key_Return, "ButtonCancel"},
                    unbound_key{"ReturnOnSlider", Qt::Key_Return, "HScrollBarIterations"}),
    [](const testing::TestParamInfo<unbound_key>& p) { return std::string(p.param.name); });

TEST_F(Dialog, TabRunsApplyCancelSlider) {
  open(0);
  EXPECT_EQ(QApplication::focusWidget(), apply());
  // Four Tabs from Apply go once round and one further: Cancel, slider, Apply, Cancel. Backtab
  // from there leads back to Apply, so the reverse order is checked as well.
  const char* order[] = {"ButtonCancel", "HScrollBarIterations", "ButtonApply", "ButtonCancel"};
  for (const char* next : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), next);
  }
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), apply());
}

TEST_F(Dialog, LayoutScalesTheDesignWithTheFont) {
  open(0);
  // The two directions have factors of their own. A font 16 pixels high gives 16 / 13, about 1.23,
  // and a button 23 high in the design then becomes 28.
  const QSizeF k = SettingsForm::design_scale(form->font());
  // The design was made for an average character of 6 x 13 pixels.
  const QFontMetricsF fm(form->font());
  EXPECT_NEAR(k.height(), fm.height() / 13.0, 1e-9);
  // The width factor is held just within loose bounds, as the average character width varies with
  // the font.
  EXPECT_GT(k.width(), 0.5);
  EXPECT_LT(k.width(), 3.0);
  // Position and size are each scaled and rounded on their own. The form has to round the same
  // way, or a control would be a pixel off at some fonts.
  auto scaled = [&](int x, int y, int w, int h) {
    return QRect(qRound(x * k.width()), qRound(y * k.height()), qRound(w * k.width()),
                 qRound(h * k.height()));
  };
  EXPECT_EQ(apply()->geometry(), scaled(314, 10, 75, 23));
  EXPECT_EQ(cancel()->geometry(), scaled(314, 39, 75, 23));
  EXPECT_EQ(info()->geometry(), scaled(12, 10, 296, 33));
  EXPECT_EQ(bar()->geometry(), scaled(9, 74, 380, 17));
  // The position alone is compared, because this label's width follows its text.
  EXPECT_EQ(setting()->pos(), scaled(12, 49, 93, 13).topLeft());
  EXPECT_EQ(form->size(), scaled(0, 0, 395, 100).size());
  // Fixed size: no resizing.
  EXPECT_EQ(form->minimumSize(), form->maximumSize());
}

TEST_F(Dialog, ControlsAndWindowAreSetUpAsDesigned) {
  open(0);
  EXPECT_EQ(form->objectName(), QStringLiteral("SettingsForm"));
  EXPECT_EQ(form->windowTitle(), QStringLiteral("Morphological Thinning"));
  EXPECT_EQ(apply()->text(), QStringLiteral("Apply"));
  EXPECT_EQ(cancel()->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(info()->text(),
            QStringLiteral(u"A csúszka balra állításával Skeleton, míg jobbra húzásával a "
                           u"morfológiai vékonyítás iterációinak száma állítható be."));
  EXPECT_TRUE(info()->wordWrap());
  EXPECT_EQ(form->palette().color(QPalette::Window), QColor(192, 192, 192));
  for (QPushButton* b : {apply(), cancel()}) {
    // A default button would be pressed by Enter from other controls, and the dialog must stay
    // open on that key.
    EXPECT_FALSE(b->isDefault());
    EXPECT_FALSE(b->autoDefault());
  }
  EXPECT_EQ(bar()->orientation(), Qt::Horizontal);
  EXPECT_EQ(bar()->minimum(), 0);
  EXPECT_EQ(bar()->maximum(), 40);
  EXPECT_EQ(bar()->singleStep(), 1);
  // A page step of one is why a click in the trough moves the slider no further than an arrow
  // does.
  EXPECT_EQ(bar()->pageStep(), 1);
  EXPECT_EQ(info()->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(setting()->focusPolicy(), Qt::NoFocus);

  const Qt::WindowFlags f = form->windowFlags();
  // Window types share bits with one another, so the type is masked out and compared whole; a test
  // of single bits would also match other types.
  EXPECT_EQ(f & Qt::WindowType_Mask, Qt::Tool);  // no taskbar entry
  EXPECT_TRUE(f & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(f & Qt::WindowTitleHint);
  EXPECT_TRUE(f & Qt::CustomizeWindowHint);
  EXPECT_FALSE(f & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(f & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(f & Qt::WindowContextHelpButtonHint);
  // No icon shows: the one set is fully transparent.
  const QImage icon = form->windowIcon().pixmap(16, 16).toImage();
  // A null image has no pixels, so the loop below would check nothing and pass.
  ASSERT_FALSE(icon.isNull());
  for (int y = 0; y < icon.height(); ++y)
    for (int x = 0; x < icon.width(); ++x) ASSERT_EQ(qAlpha(icon.pixel(x, y)), 0) << x << "," << y;
}

TEST_F(Dialog, OpensCentredOnTheScreen) {
  open(0);
  const QRect area = form->screen()->availableGeometry();
  const QRect frame = form->frameGeometry();
  // The margins on opposite sides may differ by one pixel, for when the space left over is odd:
  // 1525 pixels split into 762 and 763.
  EXPECT_LE(std::abs((frame.left() - area.left()) - (area.right() - frame.right())), 1);
  EXPECT_LE(std::abs((frame.top() - area.top()) - (area.bottom() - frame.bottom())), 1);
}

// The picture in the README. THINNING_UPDATE_DOCS=1 writes docs/dialog.png in
// the source tree; otherwise the picture goes to the build folder.
TEST_F(Dialog, PictureOfTheStartingState) {
  open(0);
  const char* update = std::getenv("THINNING_UPDATE_DOCS");
  // Any value other than exactly 1 leaves the source tree alone.
  const bool docs = update != nullptr && std::string(update) == "1";
  const QString dir =
      docs ? QStringLiteral(THINNING_SOURCE_DIR "/docs") : QStringLiteral(THINNING_PICTURE_DIR);
  // Creates missing parent folders too, and succeeds if the folder is already there.
  ASSERT_TRUE(QDir().mkpath(dir));
  const QPixmap picture = form->grab();
  // The picture is measured in device pixels, so at a ratio of 2 it is twice the form's size each
  // way.
  ASSERT_EQ(picture.size(), form->size() * picture.devicePixelRatio());
  EXPECT_TRUE(picture.save(dir + QStringLiteral("/dialog.png"), "PNG"));
}

// A QApplication for the whole run, made only when tests run (listing them
// needs no display).
class QtApplication : public testing::Environment {
 public:
  // argc is held by reference because QApplication keeps a reference too; it refers to the
  // variable in main, which outlives the run.
  QtApplication(int& argc, char** argv) : argc_(argc), argv_(argv) {}
  void SetUp() override {
    // A platform chosen by the user is kept. The variable has to be set before the application is
    // made, since Qt reads it then.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  // Destroys the application at the end of the run while main is still active, not during static
  // destruction.
  void TearDown() override { app_.reset(); }

 private:
  int& argc_;
  char** argv_;
  std::unique_ptr<QApplication> app_;
};

}  // namespace

int main(int argc, char** argv) {
  // Comes first so that GoogleTest takes its own flags out of argv before Qt sees them.
  testing::InitGoogleTest(&argc, argv);
  // GoogleTest takes ownership of the environment, so it must not be deleted here.
  testing::AddGlobalTestEnvironment(new QtApplication(argc, argv));
  return RUN_ALL_TESTS();
}
