/*
 * Ties the session's second copy to the settings group, the status bar label, the tray and the
 * problems list. Signals drive it: a finished run adds or clears a problem, a status change
 * rewrites the tray's detail, and a restore puts its own note into the label. A timer repeats the
 * tray update as well.
 */
#include "app/second_copy_view.h"

#include <QStatusBar>
#include <QTimer>

#include "app/activity_bar.h"
#include "app/desktop_session.h"
#include "app/second_copy_group.h"
#include "app/second_copy_status.h"
#include "app/settings_panel.h"
#include "app/tray.h"
#include "host/second_copy.h"
#include "host/second_copy_restore.h"
#include "host/session.h"

namespace tavri::app {

namespace {
// A failed copy is a problem until a later copy ends up to date.
const char kCopyCause[] = "second-copy";
}  // namespace

SecondCopyView::SecondCopyView(host::Session& session, SettingsPanel* settings, QStatusBar* status_bar,
                               ActivityBar* problems, QObject* parent)
    : QObject(parent), copy_(session.second_copy()), problems_(problems) {
  restore_ = new host::SecondCopyRestore(session, this);
  group_ = new SecondCopyGroup(copy_, session.config());
  settings->addGroup(group_);
  status_ = new SecondCopyStatus(&copy_);
  status_bar->addPermanentWidget(status_);

  connect(&copy_, &host::SecondCopy::runFinished, this, &SecondCopyView::onRunFinished);
  connect(&copy_, &host::SecondCopy::statusChanged, this, &SecondCopyView::updateTray);
  connect(problems_, &ActivityBar::restoreRequested, this, &SecondCopyView::restore);
  connect(restore_, &host::SecondCopyRestore::started, this,
          [this](const QString& file) { status_->setText(tr("restore_running").arg(file)); });
  connect(restore_, &host::SecondCopyRestore::finished, this,
          [this](const QString& file, bool ok, const QString& message) {
            // After a success the note stays in the label and the file's own problems go. After a
            // failure the label returns to the copy's state, and the message goes to the problems
            // list instead.
            if (ok) {
              status_->setText(tr("restore_done").arg(file));
              problems_->clearFileProblems(file);
            } else {
              status_->refresh();
              problems_->addProblem(tr("restore_failed").arg(message));
            }
            emit restoreFinished(file, ok, message);
          });
  // The tray may come later than the window (a panel that starts after us).
  tray_poll_ = new QTimer(this);
  // A late tray gets its line within about three seconds, even while the copy is idle and sends no
  // statusChanged.
  tray_poll_->setInterval(3000);
  connect(tray_poll_, &QTimer::timeout, this, &SecondCopyView::updateTray);
  tray_poll_->start();
}

SecondCopyView::~SecondCopyView() = default;

void SecondCopyView::setSession(DesktopSession* session) {
  session_ = session;
  updateTray();
}

void SecondCopyView::restore(const QString& file) { restore_->restore(file); }

void SecondCopyView::onRunFinished(bool ok) {
  if (ok) {
    problems_->clearProblems(kCopyCause);
    return;
  }
  // The text is empty when the status records no failure; the list then stays as it is, whatever
  // `ok` said.
  const QString problem = SecondCopyStatus::problem(copy_.status());
  if (!problem.isEmpty()) problems_->addProblem(problem, kCopyCause);
}

void SecondCopyView::updateTray() {
  // session_ is a QPointer, so it reads null once the session object is deleted, and the tray is
  // asked for afresh at each call.
  if (session_ == nullptr || session_->tray() == nullptr) return;
  const host::CopyStatus& st = copy_.status();
  session_->tray()->setDetail(st.dest.isEmpty() ? QString() : SecondCopyStatus::line(st));
}

}  // namespace tavri::app
