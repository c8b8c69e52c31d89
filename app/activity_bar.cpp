/*
 * Turns what the backup reports into one status line, a progress bar, a totals text and a button
 * that opens the list of problems. Two paths lead to the screen. Whatever alters `problems_` ends
 * in problemsChanged(), which saves the list, starts or stops the free-space timer, redraws the
 * button and any open list, calls refresh() and tells listeners. refresh() works out the line anew
 * from the activity, the session, the problems and the last summary, so signals and the one-second
 * timer can call it at any moment. All the times it compares are milliseconds since the epoch.
 */
#include "app/activity_bar.h"

#include "app/notifier.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStorageInfo>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

#include "host/session.h"
#include "protocol/upload_result.h"
#include "ui_activity_bar.h"
#include "ui_problem_log.h"

namespace tavri::app {

namespace {

// Counted from the last renewal, not from the first report, because a renewal moves the problem's
// time. A text repeated every 50 seconds therefore stays one entry for as long as it goes on.
constexpr qint64 kSameProblemMs = 60 * 1000;
constexpr int kSpacePollMs = 5000;
const char kNormal[] = "color:#5D5D5D;font-size:12px;";
const char kAlert[] = "color:#C62828;font-size:12px;";
// The button draws no frame of its own; a dotted one shows the keyboard's place.
const char kProblemsOpen[] =
    "QToolButton{border:none;color:#C62828;font-size:12px;}QToolButton:focus{border:1px dotted #5D5D5D;}";
const char kProblemsResolved[] =
    "QToolButton{border:none;color:#8A8A8A;font-size:12px;}QToolButton:focus{border:1px dotted #5D5D5D;}";

qint64 now_ms() { return QDateTime::currentMSecsSinceEpoch(); }

// A free function has no tr() of its own, so the context is named here. `n` chooses the plural
// form of the translation.
QString count_files(int n) { return QCoreApplication::translate("ActivityBar", "count_files", nullptr, n); }

// Leaves the date out for today only; a problem kept from an earlier day would otherwise show a
// time that reads as today's.
QString clock_text(const QDateTime& when) {
  const QLocale locale;
  if (when.date() == QDate::currentDate()) return locale.toString(when.time(), QLocale::ShortFormat);
  return locale.toString(when, QLocale::ShortFormat);
}

// Returns -1 when the volume cannot be read. Callers have to test for that before comparing, since
// -1 is less than any size and would pass for a full disk.
qint64 free_bytes(const std::string& root) {
  QStorageInfo disk(QString::fromStdString(root));
  disk.refresh();
  return disk.isValid() ? disk.bytesAvailable() : -1;
}

}  // namespace

// Connects the signals and creates both timers before loading the kept problems, because the
// closing problemsChanged() already uses the timers. Its openProblemsChanged signal goes out
// before the creator can connect to it; a listener connected later gets the starting count from
// openProblems().
ActivityBar::ActivityBar(host::Session& session, QWidget* parent, const std::string& state_path)
    : QWidget(parent),
      ui(new Ui::ActivityBar),
      session_(session),
      activity_(&session.activity()),
      state_path_(state_path) {
  ui->setupUi(this);
  ui->progress->hide();
  ui->problems->hide();
  ui->progress->setAccessibleName(tr("progress_name"));
  ui->progress->setAccessibleDescription(tr("progress_description"));
  ui->problems->setAccessibleName(tr("problems_name"));
  ui->problems->setAccessibleDescription(tr("problems_description"));
  ui->problems->setStyleSheet(kProblemsOpen);
  ui->status->setAccessibleDescription(tr("activity_status_description"));
  connect(activity_, &host::BackupActivity::changed, this, &ActivityBar::refresh);
  // Pausing is read by polling: refresh() asks the session for its paused state and its count of
  // refusals, so both are at most about a second old on screen.
  pause_poll_ = new QTimer(this);
  pause_poll_->setInterval(1000);
  connect(pause_poll_, &QTimer::timeout, this, &ActivityBar::refresh);
  pause_poll_->start();
  // Not started here. problemsChanged() runs it just while an open problem waits for free space,
  // including one loaded from the state file.
  space_poll_ = new QTimer(this);
  space_poll_->setInterval(kSpacePollMs);
  connect(space_poll_, &QTimer::timeout, this, &ActivityBar::checkSpace);
  // The phone's texts arrive as its bytes; the bar shows them decoded.
  connect(activity_, &host::BackupActivity::uploadFailed, this,
          [this](const QByteArray& user, const QByteArray& access, const QByteArray& album, const QByteArray& name,
                 int result, qint64 length) {
            onFailed(QString::fromUtf8(user), QString::fromUtf8(access), QString::fromUtf8(album),
                     QString::fromUtf8(name), result, length);
          });
  connect(activity_, &host::BackupActivity::fileStored, this,
          [this](const QByteArray& user, const QByteArray& access, const QByteArray& album, const QByteArray& name) {
            onStored(QString::fromUtf8(user), QString::fromUtf8(access), QString::fromUtf8(album),
                     QString::fromUtf8(name));
          });
  connect(activity_, &host::BackupActivity::backupEnded, this, &ActivityBar::onBackupEnded);
  connect(&session_.events(), &host::EventBridge::wrongToken, this, &ActivityBar::onBadToken);
  // Ends what onBadToken() opened. Both build the cause with wrong_code(), so they match when the
  // two signals carry the same peer text.
  connect(&session_.events(), &host::EventBridge::codeAccepted, this,
          [this](const QString& peer) { clearProblems(problem_cause::wrong_code(peer)); });
  connect(ui->problems, &QToolButton::clicked, this, &ActivityBar::showProblems);
  if (!state_path_.empty()) {
    problems_ = load_problems(state_path_);
    while (problems_.size() > kKeptProblems) problems_.removeFirst();
  }
  problemsChanged();
}

ActivityBar::~ActivityBar() { delete ui; }

void ActivityBar::addProblem(const QString& text) { addProblem(text, QString(), 0); }

// Looks from the newest entry back for an open one with the same text. If one is recent enough it
// is renewed and keeps its first cause, file and needed size; the arguments of this call are then
// not used. Otherwise a new entry is added, and beyond kKeptProblems the oldest goes, open or not.
void ActivityBar::addProblem(const QString& text, const QString& cause, qint64 needed, const QString& file) {
  const QDateTime now = QDateTime::currentDateTime();
  bool renewed = false;
  for (int i = problems_.size() - 1; i >= 0; --i) {
    if (problems_[i].open() && problems_[i].text == text && problems_[i].when.msecsTo(now) < kSameProblemMs) {
      // Taken out and appended rather than changed in place: the list must stay ordered by time,
      // because latestOpenProblem() and refresh() take the last open entry as the newest.
      Problem p = problems_.takeAt(i);
      p.when = now;
      problems_.append(p);
      renewed = true;
      break;
    }
  }
  if (!renewed) {
    Problem p;
    p.when = now;
    p.text = text;
    p.cause = cause;
    p.file = file;
    // Marked as short of space only if the disk has less than needed right now. With 100 MB free
    // and 300 MB needed the poll may later end the problem; with 500 MB free, or an unreadable
    // volume, it may not, since the first check would clear a failure that had nothing to do with
    // room.
    if (needed > 0) {
      p.needed = needed;
      const qint64 free = free_bytes(session_.root());
      p.space_short = free >= 0 && free < needed;
    }
    problems_.append(p);
  }
  while (problems_.size() > kKeptProblems) problems_.removeFirst();
  problemsChanged();
  // Sent last, when the list is already saved and drawn, so a listener that reads problems() finds
  // the new entry in it.
  if (!renewed) emit problemAdded(text);
}

void ActivityBar::clearProblems(const QString& cause) {
  // Problems added by text alone have an empty cause. Without this test an empty argument would
  // match and end all of those.
  if (!cause.isEmpty()) endProblems([&cause](const Problem& p) { return p.cause == cause; });
}

void ActivityBar::clearFileProblems(const QString& file) {
  if (!file.isEmpty()) endProblems([&file](const Problem& p) { return p.file == file; });
}

void ActivityBar::dismissProblems() {
  endProblems([](const Problem&) { return true; });
}

// Resolved entries stay in the list with the time they ended. Nothing is saved or redrawn when no
// entry matched, which matters because onStored() comes through here for each stored file.
void ActivityBar::endProblems(const std::function<bool(const Problem&)>& which) {
  bool changed = false;
  const QDateTime now = QDateTime::currentDateTime();
  for (Problem& p : problems_) {
    if (p.open() && which(p)) {
      p.cleared = now;
      changed = true;
    }
  }
  if (changed) problemsChanged();
}

int ActivityBar::openProblems() const {
  return static_cast<int>(std::count_if(problems_.begin(), problems_.end(), [](const Problem& p) { return p.open(); }));
}

QString ActivityBar::latestOpenProblem() const {
  for (int i = problems_.size() - 1; i >= 0; --i)
    if (problems_[i].open()) return problems_[i].text;
  return QString();
}

// Ends the problems whose missing room has come back. A problem that needed 300 MB ends at the
// first check that finds 300 MB or more free; one without `space_short` is left alone however much
// is free.
void ActivityBar::checkSpace() {
  const qint64 free = free_bytes(session_.root());
  // An unreadable volume says nothing about its room, so the problems stay open.
  if (free < 0) return;
  bool changed = false;
  const QDateTime now = QDateTime::currentDateTime();
  for (Problem& p : problems_) {
    if (p.open() && p.space_short && free >= p.needed) {
      p.cleared = now;
      changed = true;
    }
  }
  if (changed) problemsChanged();
}

// Line n must be problems_[n]: the list window turns the cursor's line number straight into an
// index to find the file to restore. Any change of order or filtering here has to be made there
// too.
QString ActivityBar::problemLines() const {
  QStringList lines;
  for (const Problem& p : problems_) {
    QString line = clock_text(p.when) + "  " + p.text;
    if (!p.open()) line += tr("problem_resolved").arg(clock_text(p.cleared));
    lines << line;
  }
  return lines.join('\n');
}

// Has to run after each change to `problems_`; nothing else saves the list or updates the button.
// The signal comes last, so listeners see the finished state.
void ActivityBar::problemsChanged() {
  if (!state_path_.empty()) save_problems(state_path_, problems_);
  const int open = openProblems();
  bool wait_for_space = false;
  for (const Problem& p : problems_) wait_for_space = wait_for_space || (p.open() && p.space_short);
  // Starting a running QTimer begins its interval again, so problems arriving faster than every
  // five seconds would keep putting off the check without the isActive() test.
  if (wait_for_space && !space_poll_->isActive()) space_poll_->start();
  if (!wait_for_space) space_poll_->stop();

  if (problems_.isEmpty()) {
    ui->problems->hide();
  } else {
    // The button stays when every problem is resolved, showing 0 in grey, so that the history can
    // still be opened.
    ui->problems->setText(QString::fromUtf8("\u26A0 %1").arg(open));
    ui->problems->setStyleSheet(open > 0 ? kProblemsOpen : kProblemsResolved);
    QString tip = tr("problems_tooltip").toHtmlEscaped();
    // The tip is rich text and the lines hold names sent by phones, so each line is escaped before
    // the line breaks are added as markup.
    for (const QString& line : problemLines().split('\n')) tip += "<br>" + line.toHtmlEscaped();
    ui->problems->setToolTip("<p style='white-space:pre'>" + tip + "</p>");
    ui->problems->show();
  }
  // `log_` becomes null by itself once the closed window has been deleted.
  if (log_) log_->findChild<QPlainTextEdit*>("list")->setPlainText(problemLines());
  refresh();
  emit openProblemsChanged(open, latestOpenProblem());
}

// Builds the window once and reuses it while it is open. Closing deletes it, and the next call
// builds another.
void ActivityBar::showProblems() {
  if (!log_) {
    auto* dialog = new QDialog(window());
    // This form object lives only until the end of the block, while its widgets belong to the
    // dialog. Later code therefore finds the list by its object name.
    Ui::ProblemLog form;
    form.setupUi(dialog);
    dialog->setWindowTitle(tr("problems_title"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* dismiss = form.buttons->addButton(tr("problems_dismiss"), QDialogButtonBox::ActionRole);
    dismiss->setObjectName("dismiss");
    // Push buttons in a dialog react to Enter by default; this keeps a stray Enter from dismissing
    // every problem.
    dismiss->setAutoDefault(false);
    dismiss->setAccessibleDescription(tr("problems_dismiss_description"));
    // The cursor picks the problem to restore: the keyboard moves it too.
    form.list->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    form.list->setAccessibleName(tr("problems_name"));
    form.list->setAccessibleDescription(tr("problems_list_description"));
    if (QPushButton* close = form.buttons->button(QDialogButtonBox::Close))
      close->setAccessibleDescription(tr("problems_close_description"));
    connect(dismiss, &QPushButton::clicked, this, &ActivityBar::dismissProblems);
    // The problem on the cursor's line may be a file the second copy can restore.
    QPushButton* restore = form.buttons->addButton(tr("problems_restore"), QDialogButtonBox::ActionRole);
    restore->setObjectName("restore");
    restore->setAutoDefault(false);
    restore->setEnabled(false);
    restore->setAccessibleDescription(tr("problems_restore_description"));
    auto file_at_cursor = [this, list = form.list] {
      const int line = list->textCursor().blockNumber();
      return line >= 0 && line < problems_.size() ? problems_[line].file : QString();
    };
    connect(form.list, &QPlainTextEdit::cursorPositionChanged, restore,
            [restore, file_at_cursor] { restore->setEnabled(!file_at_cursor().isEmpty()); });
    // The file is looked up again at the click, so the request follows the list as it is then, not
    // as it was when the button was enabled.
    connect(restore, &QPushButton::clicked, this, [this, file_at_cursor] {
      const QString file = file_at_cursor();
      if (!file.isEmpty()) emit restoreRequested(file);
    });
    log_ = dialog;
  }
  log_->findChild<QPlainTextEdit*>("list")->setPlainText(problemLines());
  log_->show();
  log_->raise();
}

// Merges the history into what is already known: an entry replaces a user's backup only if it
// ended later, so one that ended in this run is not overwritten by an older record.
void ActivityBar::showLastBackups(const std::vector<host::BackupSummary>& backups) {
  for (const host::BackupSummary& b : backups) {
    if (b.files == 0 && b.failed == 0) continue;
    auto it = last_by_user_.find(b.user);
    if (it != last_by_user_.end() && it->last >= b.last) continue;
    last_by_user_[b.user] = b;
    if (!has_summary_ || b.last > last_.last) {
      last_ = b;
      has_summary_ = true;
      // The backup's own time, unlike in onBackupEnded(). A problem kept from the last run that is
      // newer than this backup thus still takes the line in refresh().
      summary_ms_ = b.last.isValid() ? b.last.toMSecsSinceEpoch() : 0;
    }
  }
  refresh();
}

// The order of the branches is the order of importance: an upload newer than the newest open
// problem, the pause, a problem no older than the last summary, users between files, and then the
// last backup.
void ActivityBar::refresh() {
  const QList<host::UploadState> uploads = activity_->uploads();
  const QList<host::BackupSummary> sessions = activity_->sessions();
  QString status;
  QString tip;
  QString totals;
  bool alert = false;
  bool show_progress = false;

  // The newest open problem, and when it was last seen.
  qint64 problem_ms = -1;
  QString problem;
  for (int i = problems_.size() - 1; i >= 0; --i) {
    if (!problems_[i].open()) continue;
    problem_ms = problems_[i].when.toMSecsSinceEpoch();
    problem = problems_[i].text;
    break;
  }
  // Files and bytes of `user`'s backup so far, the uploads in progress included.
  auto so_far = [&](const QString& user) {
    // The file count comes from the session alone; a running upload adds bytes but no file. Three
    // files of 9 MB with 1 MB of a fourth received give 3 files and 10 MB.
    int files = 0;
    qint64 bytes = 0;
    for (const host::BackupSummary& s : sessions) {
      if (s.user != user) continue;
      files = s.files;
      bytes = s.bytes;
    }
    for (const host::UploadState& u : uploads)
      if (u.user == user) bytes += u.received;
    return tr("activity_so_far").arg(count_files(files), host::format_size(bytes));
  };
  // One line per user: several phones may send at once.
  auto user_lines = [&](const QStringList& users) {
    QStringList lines;
    for (const QString& user : users) lines << tr("activity_between_files").arg(user) + " " + so_far(user);
    return lines.join('\n');
  };
  // Every user whose backup is under way: sending a file now, or between
  // files within the quiet period.
  QStringList active;
  for (const host::BackupSummary& s : sessions) active << s.user;
  for (const host::UploadState& u : uploads)
    if (!active.contains(u.user)) active << u.user;
  // Sorted so that the lines keep their places while phones take turns sending.
  std::sort(active.begin(), active.end());

  // Without an open problem `problem_ms` is -1 and any upload wins. A problem at 12:00:10 hides an
  // upload started at 12:00:05, until another upload starts.
  const bool upload_is_newest = !uploads.isEmpty() && uploads.last().started_ms >= problem_ms;
  if (upload_is_newest && active.size() > 1) {
    status = user_lines(active);
  } else if (upload_is_newest) {
    const host::UploadState& u = uploads.last();
    status = tr("activity_receiving").arg(u.user, u.album, u.name);
    show_progress = true;
    // In thousandths of the file: 512 of 2048 bytes give 250. Multiplying first keeps the
    // fraction, and a length of 0 must not reach the division.
    ui->progress->setValue(u.length > 0 ? static_cast<int>(u.received * 1000 / u.length) : 0);
    totals = so_far(u.user);
  } else if (session_.paused()) {
    // Paused is a state the person chose, and it keeps phones out: it stays
    // in view until resumed.
    status = tr("activity_paused").arg(static_cast<qulonglong>(session_.refused_while_paused()));
    alert = true;
  } else if (problem_ms >= 0 && problem_ms >= summary_ms_) {
    // A problem older than the last summary gives way to it and is then seen through the button.
    status = problem;
    alert = true;
  } else if (active.size() > 1) {
    status = user_lines(active);
  } else if (!sessions.isEmpty()) {
    const host::BackupSummary& s = sessions.last();
    status = tr("activity_between_files").arg(s.user);
    totals = so_far(s.user);
  } else if (has_summary_) {
    auto line = [](const host::BackupSummary& b, bool* failed) {
      QString text =
          tr("activity_last_backup").arg(b.user, count_files(b.files), host::format_size(b.bytes), clock_text(b.last));
      if (b.failed > 0) {
        // A backup with failures is not shown as a success.
        const QString reasons = not_stored_reasons(b);
        text += reasons.isEmpty() ? tr("activity_not_stored_plain").arg(count_files(b.failed))
                                  : tr("activity_not_stored").arg(count_files(b.failed), reasons);
        *failed = true;
      }
      return text;
    };
    status = line(last_, &alert);
    if (last_by_user_.size() > 1) {
      QStringList lines;
      // Only the newest backup decides the colour of the line; failures of the others show in the
      // tool tip and their flag is dropped.
      bool ignored = false;
      for (const host::BackupSummary& b : last_by_user_) lines << line(b, &ignored);
      tip = lines.join('\n');
    }
  }
  ui->status->setText(status);
  if (tip.isEmpty()) tip = status;
  ui->status->setToolTip(tip.isEmpty() ? QString() : "<p style='white-space:pre'>" + tip.toHtmlEscaped() + "</p>");
  ui->status->setStyleSheet(alert ? kAlert : kNormal);
  ui->progress->setVisible(show_progress);
  ui->totals->setText(totals);
  ui->totals->setToolTip(totals);
  ui->totals->setVisible(!totals.isEmpty());
}

void ActivityBar::onFailed(const QString& user, const QString& access, const QString& album, const QString& name,
                           int result, qint64 length) {
  // The same four parts make the cause in onStored(), so a later successful upload of this file
  // ends the problem.
  const QString cause = problem_cause::file(user, access, album, name);
  switch (static_cast<proto::UploadResult>(result)) {
    case proto::UploadResult::kDiskFull:
      // At least 1, because addProblem() takes a needed size of 0 as "not about space" and would
      // not record it.
      addProblem(tr("error_disk_full").arg(name, user, QString::fromStdString(session_.root())), cause,
                 std::max<qint64>(length, 1));
      break;
    case proto::UploadResult::kBrokenOff:
      addProblem(tr("error_broken_off").arg(name, user), cause);
      break;
    default:
      addProblem(tr("error_not_stored").arg(name, user), cause);
      break;
  }
}

void ActivityBar::onStored(const QString& user, const QString& access, const QString& album, const QString& name) {
  clearProblems(problem_cause::file(user, access, album, name));
}

void ActivityBar::onBackupEnded(const host::BackupSummary& summary) {
  // A backup that neither stored nor failed a file leaves the earlier summary in view.
  if (summary.files == 0 && summary.failed == 0) return;
  last_ = summary;
  last_by_user_[summary.user] = summary;
  has_summary_ = true;
  // The time of this signal, so problems raised during the backup count as older and the summary,
  // with its own failure count, takes the line.
  summary_ms_ = now_ms();
  refresh();
}

void ActivityBar::onBadToken(const QString& peer) {
  // A missing address is worded for the reader, but the cause is still built from the empty
  // `peer`.
  addProblem(tr("error_bad_token").arg(peer.isEmpty() ? tr("unknown_address") : peer), problem_cause::wrong_code(peer));
}

}  // namespace tavri::app
