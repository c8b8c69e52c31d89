#pragma once
// The status bar's content: what the phones are sending now (one user: the
// file, a progress bar of it and the backup's files and bytes so far; several
// users at once: one line per user), the summary of the last backup once it
// has ended (after a restart, each user's last backup from the catalogue's
// history), and the problems the user can act on (disk full, a failed store,
// a cut-off upload, a phone with an old pairing code, a folder that cannot be
// opened), also kept in a short list behind a button. A problem stays open
// until its cause is gone (the file is stored after all, the old phone signs
// in with the right code, the disk has room again) or the person dismisses
// it; the list keeps the history, and open problems survive a restart
// (problem_state.h). It only presents what BackupActivity and EventBridge
// report. Every peer-supplied name is shown as plain text.
// User-interface thread only.

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "app/problem_state.h"
#include "host/backup_activity.h"

class QDialog;
class QTimer;

namespace tavri::host {
class Session;
}

namespace Ui {
class ActivityBar;
}

namespace tavri::app {

class ActivityBar : public QWidget {
  Q_OBJECT
 public:
  // Problems kept in the list; older ones are dropped.
  static constexpr int kKeptProblems = 20;

  using Problem = app::Problem;

  // Follows the activity and the connection events of `session` (which
  // outlives the bar) and shows its paused state and the free space of its
  // album root. Shows the problems of `state_path` (saved there on every
  // change; empty: none are kept).
  explicit ActivityBar(host::Session& session, QWidget* parent = nullptr,
                       const std::string& state_path = problem_state_path());
  ~ActivityBar() override;

  // Shows `text` in the bar and keeps it in the list, newest last, open until
  // the person dismisses it. The same text again within a minute, while
  // open, only renews its time (a phone retrying with an old code does not
  // flood the list).
  void addProblem(const QString& text);
  // The same for a problem that ends by itself when `cause` (problem_cause)
  // is gone. `needed`: for a full disk, the bytes the file needed; once the
  // disk has that much free (where it had less when the file failed) the
  // problem ends too. `file`: the stored file the problem is about, when it
  // is one the second copy can restore (Problem::file).
  void addProblem(const QString& text, const QString& cause, qint64 needed = 0, const QString& file = QString());
  // Ends every open problem of `cause`; the list keeps them, as resolved.
  void clearProblems(const QString& cause);
  // Ends every open problem about the stored file `file` (Problem::file),
  // once it is whole again (restored from the second copy).
  void clearFileProblems(const QString& file);
  // Ends every open problem (the list's Dismiss button).
  void dismissProblems();
  // Oldest first, open and resolved.
  const QList<Problem>& problems() const { return problems_; }
  int openProblems() const;
  // The text of the newest open problem, or empty.
  QString latestOpenProblem() const;

  // Shows each user's last backup (the newest in the bar, every one in its
  // tool tip), as read from the history at start.
  void showLastBackups(const std::vector<host::BackupSummary>& backups);
  // The last backup of every user shown, in user name order.
  QList<host::BackupSummary> lastBackups() const { return last_by_user_.values(); }

  // Opens (or raises) the list of problems.
  void showProblems();

 signals:
  // A new problem (not the renewal of an open one).
  void problemAdded(const QString& text);
  // The number of open problems or the newest of them changed.
  void openProblemsChanged(int open, const QString& latest);
  // "Restore from second copy" was chosen for the problem of `file`
  // (USER/ACCESS/ALBUM/NAME).
  void restoreRequested(const QString& file);

 private:
  void refresh();
  // Ends every open problem `which` picks, as resolved now.
  void endProblems(const std::function<bool(const Problem&)>& which);
  void problemsChanged();
  void checkSpace();
  QString problemLines() const;
  void onFailed(const QString& user, const QString& access, const QString& album, const QString& name, int result,
                qint64 length);
  void onStored(const QString& user, const QString& access, const QString& album, const QString& name);
  void onBackupEnded(const host::BackupSummary& summary);
  void onBadToken(const QString& peer);

  Ui::ActivityBar* ui;
  host::Session& session_;
  host::BackupActivity* activity_;
  std::string state_path_;
  QList<Problem> problems_;
  bool has_summary_ = false;
  host::BackupSummary last_;
  qint64 summary_ms_ = -1;
  QMap<QString, host::BackupSummary> last_by_user_;
  QPointer<QDialog> log_;
  QTimer* pause_poll_ = nullptr;  // follows the paused state and its refusals
  QTimer* space_poll_ = nullptr;  // runs while a full disk is an open problem
};

}  // namespace tavri::app
