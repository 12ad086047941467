// The settings dialog: the user picks the iteration limit, 0 (skeleton) to 40.
#pragma once

#include <QDialog>
#include <QSizeF>

class QKeyEvent;
class QShowEvent;
class QLabel;
class QPushButton;
class QScrollBar;

namespace FilterSpace {
struct filtersettings;
}

namespace FilterTemplate {

class SettingsForm : public QDialog {
  Q_OBJECT

 public:
  // The record being edited; not owned.
  FilterSpace::filtersettings* FilterSetting = nullptr;
  // True until Apply is pressed; read after the window has closed.
  bool FilterCancelled = true;
  // Declared for the record's sake; nothing sets or reads it.
  bool MouseButtonDown = false;
  // True while the window is set up: the scroll handler then does nothing.
  bool init = false;

  // Builds the window on `fs` (never null): the slider starts at the
  // record's IterationsLimit clamped to 0..40. The record changes only when
  // the slider moves, so a limit outside that range survives an Apply that
  // follows no movement.
  explicit SettingsForm(FilterSpace::filtersettings* fs, QWidget* parent = nullptr);
  ~SettingsForm() override;

  // Creates the five controls and sets every property of the window.
  void InitializeComponent();

  // Layout scale for `font`: its average character size over the 6 x 13
  // pixels the layout was designed for.
  static QSizeF design_scale(const QFont& font);

  static constexpr int kDesignCharWidth = 6;
  static constexpr int kDesignCharHeight = 13;
  static constexpr int kMinimum = 0;
  static constexpr int kMaximum = 40;

 protected:
  // Escape, Enter and Return are bound to nothing: the window stays open.
  void keyPressEvent(QKeyEvent* e) override;
  // Centres the window, frame included, on the screen.
  void showEvent(QShowEvent* e) override;

 private slots:
  void ButtonApply_Click();
  void ButtonCancel_Click();
  void HScrollBarIterations_Scroll();

 private:
  void show_setting(int v);
  void centre_on_screen();

  bool centred_ = false;

  QScrollBar* HScrollBarIterations = nullptr;
  QPushButton* ButtonApply = nullptr;
  QPushButton* ButtonCancel = nullptr;
  QLabel* LabelIterations = nullptr;
  QLabel* LabelInfo = nullptr;
};

}  // namespace FilterTemplate
