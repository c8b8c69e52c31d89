/*
 * Keeps one status bar button in step with a host::LibraryRestore. A timer and the session's
 * problem signal both lead to update(), which sets the button's visibility; a click starts the
 * restore, and its finished signal resets the button and reports the outcome.
 */
#include "app/library_restore_offer.h"

#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include "app/activity_bar.h"
#include "host/library_restore.h"
#include "host/session.h"

namespace tavri::app {

namespace {
constexpr int kPollMs = 3000;
constexpr int kNoteMs = 15000;
}  // namespace

LibraryRestoreOffer::LibraryRestoreOffer(host::Session& session, QStatusBar* status_bar, ActivityBar* problems,
                                         QObject* parent)
    : QObject(parent),
      restore_(new host::LibraryRestore(session, this)),
      status_bar_(status_bar),
      problems_(problems),
      button_(new QPushButton(tr("library_restore_offer"))),
      poll_(new QTimer(this)) {
  button_->setObjectName("restoreLibrary");
  button_->setFlat(true);
  button_->setAccessibleDescription(tr("library_restore_offer_description"));
  // Hidden explicitly before it is added, since the status bar shows a widget it takes in unless
  // that was hidden by request.
  button_->hide();
  status_bar_->addPermanentWidget(button_);
  connect(button_, &QPushButton::clicked, this, [this] {
    // Disabled before the start, so a second click cannot start another restore; onFinished
    // enables it again.
    button_->setEnabled(false);
    button_->setText(tr("library_restore_running"));
    restore_->start();
  });
  connect(restore_, &host::LibraryRestore::progressed, button_, &QPushButton::setToolTip);
  connect(restore_, &host::LibraryRestore::finished, this, &LibraryRestoreOffer::onFinished);
  connect(&session, &host::Session::libraryProblemChanged, this, &LibraryRestoreOffer::update);
  connect(poll_, &QTimer::timeout, this, &LibraryRestoreOffer::update);
  poll_->start(kPollMs);
  update();
}

void LibraryRestoreOffer::update() {
  // During a restore the button stays as it is, even if offered() changes as files come back.
  if (restore_->busy()) return;
  button_->setVisible(restore_->offered());
}

void LibraryRestoreOffer::onFinished(bool ok, const QString& message, const QStringList& left_out) {
  button_->setEnabled(true);
  button_->setText(tr("library_restore_offer"));
  button_->setToolTip(QString());
  status_bar_->showMessage(tr("library_restore_done").arg(message), kNoteMs);
  if (!ok) {
    QString text = tr("library_restore_failed").arg(message);
    // Each left-out entry gets its own line: two entries make three lines with a one-line message.
    if (!left_out.isEmpty()) text += QStringLiteral("\n") + left_out.join('\n');
    problems_->addProblem(text);
  }
  update();
}

}  // namespace tavri::app
