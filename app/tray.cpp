/*
 * Keeps the tray icon, its menu and its tool tip in line with the stored state: paused, network,
 * open problems and a detail text. The setters store their value and call update(), which draws
 * the badge and builds the tip anew. Clicks leave as signals for the owner to act on; the pause
 * entry also flips the state here first.
 */
#include "app/tray.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace tavri::app {

namespace {

// The program's icon with a badge in its lower right corner: two bars for
// paused, a cross for no network, an exclamation mark for open problems.
QIcon badged_icon(TrayIcon::Badge badge) {
  const QIcon base = QApplication::windowIcon();
  if (badge == TrayIcon::Badge::kNone) return base;
  const bool paused = badge == TrayIcon::Badge::kPaused;
  QIcon out;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pm = base.pixmap(size, size);
    // Without a window icon there is no pixmap to paint on, so a transparent one takes its place
    // and carries the badge alone.
    if (pm.isNull()) {
      pm = QPixmap(size, size);
      pm.fill(Qt::transparent);
    }
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The badge scales with the icon: at size 48, d is 28.8 and the disc spans 19.2 to 48 both
    // ways.
    const qreal d = size * 0.6;
    const QRectF mark(size - d, size - d, d, d);
    p.setPen(Qt::NoPen);
    p.setBrush(paused ? QColor("#E8A317") : badge == TrayIcon::Badge::kProblem ? QColor("#D35400") : QColor("#C0392B"));
    p.drawEllipse(mark);
    p.setBrush(Qt::white);
    if (badge == TrayIcon::Badge::kProblem) {
      const qreal w = d * 0.16;
      p.drawRect(QRectF(mark.center().x() - w / 2, mark.top() + d * 0.18, w, d * 0.4));
      p.drawRect(QRectF(mark.center().x() - w / 2, mark.top() + d * 0.66, w, w));
    } else if (paused) {
      const qreal w = d * 0.16, h = d * 0.5;
      // The bars lie symmetrically about the centre, from -1.6w to -0.6w and from 0.6w to 1.6w,
      // leaving a gap of 1.2w.
      p.drawRect(QRectF(mark.center().x() - w * 1.6, mark.center().y() - h / 2, w, h));
      p.drawRect(QRectF(mark.center().x() + w * 0.6, mark.center().y() - h / 2, w, h));
    } else {
      QPen pen(Qt::white, d * 0.14);
      p.setPen(pen);
      const qreal r = d * 0.22;
      p.drawLine(mark.center() + QPointF(-r, -r), mark.center() + QPointF(r, r));
      p.drawLine(mark.center() + QPointF(-r, r), mark.center() + QPointF(r, -r));
    }
    // The painter must let go of the pixmap before it is copied into the icon.
    p.end();
    out.addPixmap(pm);
  }
  return out;
}

}  // namespace

TrayIcon::TrayIcon(QObject* parent) : QObject(parent), icon_(new QSystemTrayIcon(this)), menu_(new QMenu()) {
  menu_->setObjectName("tray_menu");
  show_ = menu_->addAction(tr("tray_show_window"));
  pairing_ = menu_->addAction(tr("tray_pairing_code"));
  menu_->addSeparator();
  pause_ = menu_->addAction(tr("tray_pause"));
  menu_->addSeparator();
  quit_ = menu_->addAction(tr("tray_quit"));

  connect(show_, &QAction::triggered, this, &TrayIcon::showRequested);
  connect(pairing_, &QAction::triggered, this, &TrayIcon::pairingRequested);
  connect(quit_, &QAction::triggered, this, &TrayIcon::quitRequested);
  connect(pause_, &QAction::triggered, this, [this] {
    // setPaused() emits nothing itself, so only a click on the entry reports pausedChanged; code
    // that sets the state gets no echo.
    setPaused(!paused_);
    emit pausedChanged(paused_);
  });
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit showRequested();
  });

  icon_->setContextMenu(menu_);
  update();
  icon_->show();
}

TrayIcon::~TrayIcon() {
  icon_->hide();
  // The menu has no parent, and setContextMenu() does not take ownership, so it is deleted here.
  delete menu_;
}

void TrayIcon::setPaused(bool paused) {
  paused_ = paused;
  update();
}

void TrayIcon::setNetwork(bool has_network) {
  network_ = has_network;
  update();
}

void TrayIcon::setProblems(int open, const QString& latest) {
  problems_ = open;
  latest_problem_ = latest;
  update();
}

void TrayIcon::setDetail(const QString& detail) {
  // SecondCopyView repeats its text every few seconds; an unchanged one must not redraw all the
  // badge sizes.
  if (detail == detail_) return;
  detail_ = detail;
  update();
}

TrayIcon::Badge TrayIcon::badge() const {
  // One badge has to stand for several states, so the first match wins: no network, then problems,
  // then paused.
  if (!network_) return Badge::kNoNetwork;
  if (problems_ > 0) return Badge::kProblem;
  if (paused_) return Badge::kPaused;
  return Badge::kNone;
}

void TrayIcon::notify(const QString& title, const QString& text) {
  icon_->showMessage(title, text, QSystemTrayIcon::Information, 10000);
}

void TrayIcon::update() {
  pause_->setText(paused_ ? tr("tray_resume") : tr("tray_pause"));
  icon_->setIcon(badged_icon(badge()));
  // While a problem is open the tip never says all is well.
  const QString problems = problems_ > 0 ? tr("tray_tip_problems", nullptr, problems_).arg(latest_problem_) : QString();
  // Here paused goes before no network, unlike in badge(). Paused and offline with 2 problems
  // gives the no-network badge, but a tip with the paused line, the problems line and then any
  // detail.
  QString tip;
  if (paused_) {
    tip = tr("tray_tip_paused");
  } else if (!network_) {
    tip = tr("tray_tip_no_network");
  } else if (problems_ == 0) {
    tip = tr("tray_tip_running");
  }
  if (!problems.isEmpty()) tip = tip.isEmpty() ? problems : tip + "\n" + problems;
  if (!detail_.isEmpty()) tip = tip.isEmpty() ? detail_ : tip + "\n" + detail_;
  icon_->setToolTip(tip);
}

}  // namespace tavri::app
