#include "app/activity_bar.h"

#include "app/notifier.h"

#include <QDialog>
#include <QPlainTextEdit>
#include <QTimer>
#include <QToolButton>

#include "host/server.h"
#include "host/server_proxy.h"
#include "protocol/upload_result.h"
#include "ui_activity_bar.h"
#include "ui_problem_log.h"

namespace tavri::app {

namespace {

constexpr qint64 kSameProblemMs = 60 * 1000;
const char kNormal[] = "color:#5D5D5D;font-size:12px;";
const char kAlert[] = "color:#C62828;font-size:12px;";

qint64 now_ms() { return QDateTime::currentMSecsSinceEpoch(); }

QString count_files(int n) { return QCoreApplication::translate("ActivityBar", "count_files", nullptr, n); }

QString clock_text(const QDateTime& when) {
  const QLocale locale;
  if (when.date() == QDate::currentDate()) return locale.toString(when.time(), QLocale::ShortFormat);
  return locale.toString(when, QLocale::ShortFormat);
}

}  // namespace

ActivityBar::ActivityBar(host::BackupActivity* activity, QWidget* parent)
    : QWidget(parent), ui(new Ui::ActivityBar), activity_(activity) {
  ui->setupUi(this);
  ui->progress->hide();
  ui->problems->hide();
  connect(activity_, &host::BackupActivity::changed, this, &ActivityBar::refresh);
  pause_poll_ = new QTimer(this);
  pause_poll_->setInterval(1000);
  connect(pause_poll_, &QTimer::timeout, this, &ActivityBar::refresh);
  pause_poll_->start();
  connect(activity_, &host::BackupActivity::uploadFailed, this, &ActivityBar::onFailed);
  connect(activity_, &host::BackupActivity::backupEnded, this, &ActivityBar::onBackupEnded);
  connect(host::ServerProxy::instance(), &host::ServerProxy::wrongToken, this, &ActivityBar::onBadToken);
  connect(ui->problems, &QToolButton::clicked, this, &ActivityBar::showProblems);
  refresh();
}

ActivityBar::~ActivityBar() { delete ui; }

void ActivityBar::addProblem(const QString& text) {
  const QDateTime now = QDateTime::currentDateTime();
  bool renewed = false;
  for (int i = problems_.size() - 1; i >= 0; --i) {
    if (problems_[i].text == text && problems_[i].when.msecsTo(now) < kSameProblemMs) {
      Problem p = problems_.takeAt(i);
      p.when = now;
      problems_.append(p);
      renewed = true;
      break;
    }
  }
  if (!renewed) problems_.append(Problem{now, text});
  while (problems_.size() > kKeptProblems) problems_.removeFirst();
  problem_ms_ = now_ms();

  ui->problems->setText(QString::fromUtf8("\u26A0 %1").arg(problems_.size()));
  QString tip = tr("problems_tooltip").toHtmlEscaped();
  for (const Problem& p : problems_) tip += "<br>" + (clock_text(p.when) + "  " + p.text).toHtmlEscaped();
  ui->problems->setToolTip("<p style='white-space:pre'>" + tip + "</p>");
  ui->problems->show();
  if (log_) {
    QStringList lines;
    for (const Problem& p : problems_) lines << clock_text(p.when) + "  " + p.text;
    log_->findChild<QPlainTextEdit*>("list")->setPlainText(lines.join('\n'));
  }
  refresh();
}

void ActivityBar::showProblems() {
  if (!log_) {
    auto* dialog = new QDialog(window());
    Ui::ProblemLog form;
    form.setupUi(dialog);
    dialog->setWindowTitle(tr("problems_title"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    log_ = dialog;
  }
  QStringList lines;
  for (const Problem& p : problems_) lines << clock_text(p.when) + "  " + p.text;
  log_->findChild<QPlainTextEdit*>("list")->setPlainText(lines.join('\n'));
  log_->show();
  log_->raise();
}

void ActivityBar::refresh() {
  const QList<host::UploadState> uploads = activity_->uploads();
  const QList<host::BackupSummary> sessions = activity_->sessions();
  QString status;
  QString totals;
  bool alert = false;
  bool show_progress = false;

  const bool upload_is_newest = !uploads.isEmpty() && uploads.last().started_ms >= problem_ms_;
  if (upload_is_newest) {
    const host::UploadState& u = uploads.last();
    status = tr("activity_receiving").arg(u.user, u.album, u.name);
    show_progress = true;
    ui->progress->setValue(u.length > 0 ? static_cast<int>(u.received * 1000 / u.length) : 0);
    int files = 0;
    qint64 bytes = 0;
    for (const host::BackupSummary& s : sessions) {
      if (s.user != u.user) continue;
      files = s.files;
      bytes = s.bytes;
    }
    for (const host::UploadState& other : uploads)
      if (other.user == u.user) bytes += other.received;
    totals = tr("activity_so_far").arg(count_files(files), host::format_size(bytes));
  } else if (host::Server::instance()->paused()) {
    // Paused is a state the person chose, and it keeps phones out: it stays
    // in view until resumed.
    status = tr("activity_paused").arg(static_cast<qulonglong>(host::Server::instance()->refused_while_paused()));
    alert = true;
  } else if (problem_ms_ >= 0 && problem_ms_ >= summary_ms_) {
    status = problems_.last().text;
    alert = true;
  } else if (!sessions.isEmpty()) {
    const host::BackupSummary& s = sessions.last();
    status = tr("activity_between_files").arg(s.user);
    totals = tr("activity_so_far").arg(count_files(s.files), host::format_size(s.bytes));
  } else if (has_summary_) {
    status = tr("activity_last_backup")
                 .arg(last_.user, count_files(last_.files), host::format_size(last_.bytes), clock_text(last_.last));
    if (last_.failed > 0) {
      // A backup with failures is not shown as a success.
      status += tr("activity_not_stored").arg(count_files(last_.failed), not_stored_reasons(last_));
      alert = true;
    }
  }
  ui->status->setText(status);
  ui->status->setToolTip(status.isEmpty() ? QString() : status.toHtmlEscaped());
  ui->status->setStyleSheet(alert ? kAlert : kNormal);
  ui->progress->setVisible(show_progress);
  ui->totals->setText(totals);
  ui->totals->setVisible(!totals.isEmpty());
}

void ActivityBar::onFailed(const QString& user, const QString&, const QString&, const QString& name, int result) {
  switch (static_cast<proto::UploadResult>(result)) {
    case proto::UploadResult::kDiskFull:
      addProblem(tr("error_disk_full").arg(name, user, QString::fromStdString(host::Server::instance()->root())));
      break;
    case proto::UploadResult::kBrokenOff:
      addProblem(tr("error_broken_off").arg(name, user));
      break;
    default:
      addProblem(tr("error_not_stored").arg(name, user));
      break;
  }
}

void ActivityBar::onBackupEnded(const host::BackupSummary& summary) {
  if (summary.files == 0 && summary.failed == 0) return;
  last_ = summary;
  has_summary_ = true;
  summary_ms_ = now_ms();
  refresh();
}

void ActivityBar::onBadToken(const QString& peer) {
  addProblem(tr("error_bad_token").arg(peer.isEmpty() ? tr("unknown_address") : peer));
}

}  // namespace tavri::app
