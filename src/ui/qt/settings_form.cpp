#include "ui/qt/settings_form.h"

#include <QApplication>
#include <QCursor>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QWindow>

#include "engine/filtersettings.h"

namespace FilterTemplate {

namespace {

const QString kSettingPrefix = QStringLiteral(u"Aktuális beállítás: ");
const QString kSkeleton = QStringLiteral(u"Skeleton létrehozása");
const QString kThinningBefore = QStringLiteral(u"Vékonyítás (max. ");
const QString kThinningAfter = QStringLiteral(u" iteráció)");
const QString kInfo = QStringLiteral(
    u"A csúszka balra állításával Skeleton, míg jobbra húzásával a morfológiai vékonyítás "
    u"iterációinak száma állítható be.");

// A click in the trough steps by one (the page step) in every style; some
// styles would jump straight to the click instead.
class StepTroughStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* ret) const override {
    if (hint == SH_ScrollBar_LeftClickAbsolutePosition ||
        hint == SH_ScrollBar_MiddleClickAbsolutePosition)
      return 0;
    return QProxyStyle::styleHint(hint, option, widget, ret);
  }
};

}  // namespace

QSizeF SettingsForm::design_scale(const QFont& font) {
  // The average width over the Latin letters and the line height, the
  // measure the 6 x 13 design size was taken with.
  static const QString letters =
      QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
  const QFontMetricsF fm(font);
  const qreal w = fm.horizontalAdvance(letters) / letters.size();
  return {w / kDesignCharWidth, fm.height() / kDesignCharHeight};
}

SettingsForm::SettingsForm(FilterSpace::filtersettings* fs, QWidget* parent) : QDialog(parent) {
  init = true;
  InitializeComponent();
  FilterSetting = fs;
  FilterCancelled = true;
  // setValue clamps to 0..40; the handler is blocked by `init` meanwhile.
  HScrollBarIterations->setValue(FilterSetting->IterationsLimit);
  init = false;
  if (HScrollBarIterations->value() == FilterSetting->IterationsLimit)
    HScrollBarIterations_Scroll();  // label, and the limit written back unchanged
  else
    show_setting(HScrollBarIterations->value());  // keep the out-of-range limit for now
}

SettingsForm::~SettingsForm() = default;

void SettingsForm::InitializeComponent() {
  const QSizeF k = design_scale(font());
  auto at = [&](int x, int y, int w, int h) {
    return QRect(qRound(x * k.width()), qRound(y * k.height()), qRound(w * k.width()),
                 qRound(h * k.height()));
  };

  setUpdatesEnabled(false);  // one paint once everything is in place

  // Placed in this order; the tab order is set explicitly below.
  LabelIterations = new QLabel(this);
  HScrollBarIterations = new QScrollBar(Qt::Horizontal, this);
  LabelInfo = new QLabel(this);
  ButtonCancel = new QPushButton(this);
  ButtonApply = new QPushButton(this);

  ButtonApply->setObjectName(QStringLiteral("ButtonApply"));
  ButtonApply->setGeometry(at(314, 10, 75, 23));
  ButtonApply->setText(QStringLiteral("Apply"));
  ButtonApply->setAutoDefault(false);  // Enter is bound to no button
  ButtonApply->setDefault(false);
  ButtonApply->setFocusPolicy(Qt::StrongFocus);
  connect(ButtonApply, &QPushButton::clicked, this, &SettingsForm::ButtonApply_Click);

  ButtonCancel->setObjectName(QStringLiteral("ButtonCancel"));
  ButtonCancel->setGeometry(at(314, 39, 75, 23));
  ButtonCancel->setText(QStringLiteral("Cancel"));
  ButtonCancel->setAutoDefault(false);
  ButtonCancel->setDefault(false);
  ButtonCancel->setFocusPolicy(Qt::StrongFocus);
  connect(ButtonCancel, &QPushButton::clicked, this, &SettingsForm::ButtonCancel_Click);

  LabelInfo->setObjectName(QStringLiteral("LabelInfo"));
  LabelInfo->setGeometry(at(12, 10, 296, 33));
  LabelInfo->setText(kInfo);
  LabelInfo->setWordWrap(true);
  LabelInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  LabelInfo->setFocusPolicy(Qt::NoFocus);

  HScrollBarIterations->setObjectName(QStringLiteral("HScrollBarIterations"));
  HScrollBarIterations->setGeometry(at(9, 74, 380, 17));
  HScrollBarIterations->setRange(kMinimum, kMaximum);
  HScrollBarIterations->setSingleStep(1);
  HScrollBarIterations->setPageStep(1);
  HScrollBarIterations->setFocusPolicy(Qt::StrongFocus);
  // A scroll bar inverts its controls for documents; here Right and Up add.
  HScrollBarIterations->setInvertedControls(false);
  auto* style = new StepTroughStyle;
  style->setParent(HScrollBarIterations);
  HScrollBarIterations->setStyle(style);
  // Every change of the value, by arrow, trough, thumb or key, is a scroll.
  connect(HScrollBarIterations, &QScrollBar::valueChanged, this,
          &SettingsForm::HScrollBarIterations_Scroll);

  LabelIterations->setObjectName(QStringLiteral("LabelIterations"));
  LabelIterations->setGeometry(at(12, 49, 93, 13));
  LabelIterations->setText(kSettingPrefix);
  LabelIterations->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  LabelIterations->setFocusPolicy(Qt::NoFocus);
  LabelIterations->adjustSize();  // grows with its text

  setTabOrder(ButtonApply, ButtonCancel);
  setTabOrder(ButtonCancel, HScrollBarIterations);
  ButtonApply->setFocus();

  setObjectName(QStringLiteral("SettingsForm"));
  setWindowTitle(QStringLiteral("Morphological Thinning"));
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(192, 192, 192));  // Silver
  setPalette(p);
  setAutoFillBackground(true);
  // A tool window has no taskbar entry; the hints keep the title and the
  // close box and drop the minimise and maximise boxes and the system menu.
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  // An empty icon, so neither ours nor the host's application icon shows.
  QPixmap none(16, 16);
  none.fill(Qt::transparent);
  setWindowIcon(QIcon(none));
  setSizeGripEnabled(false);
  const QSize client(qRound(395 * k.width()), qRound(100 * k.height()));
  setFixedSize(client);

  centre_on_screen();  // again when shown, once the frame is known

  setUpdatesEnabled(true);
}

void SettingsForm::centre_on_screen() {
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QMargins m = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
  const QSize outer = size().grownBy(m);
  // move() places the frame's top-left corner.
  move(area.x() + (area.width() - outer.width()) / 2,
       area.y() + (area.height() - outer.height()) / 2);
}

void SettingsForm::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (!centred_) {
    centre_on_screen();
    centred_ = true;
  }
}

void SettingsForm::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      e->accept();
      return;
    default:
      QDialog::keyPressEvent(e);
  }
}

void SettingsForm::ButtonApply_Click() {
  FilterCancelled = false;
  close();
}

void SettingsForm::ButtonCancel_Click() { close(); }

void SettingsForm::HScrollBarIterations_Scroll() {
  if (init) return;
  const int v = HScrollBarIterations->value();  // the slider's, not the notification's
  FilterSetting->IterationsLimit = v;
  show_setting(v);
}

void SettingsForm::show_setting(int v) {
  LabelIterations->setText(
      kSettingPrefix +
      (v == 0 ? kSkeleton : kThinningBefore + QString::number(v) + kThinningAfter));
  LabelIterations->adjustSize();
}

}  // namespace FilterTemplate
