#pragma once
// The status bar's content: what the phones are sending now (user, album,
// file, a progress bar of the file and the backup's files and bytes so far),
// the summary of the last backup once it has ended, and the problems the
// user can act on (disk full, a failed store, a cut-off upload, a phone with
// an old pairing code, a folder that cannot be opened), also kept in a short
// list behind a button. It only presents what BackupActivity and ServerProxy
// report. Every peer-supplied name is shown as plain text.
// User-interface thread only.

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "host/backup_activity.h"

class QDialog;
class QTimer;

namespace Ui {
class ActivityBar;
}

namespace tavri::app {

class ActivityBar : public QWidget {
  Q_OBJECT
 public:
  // Problems kept in the list; older ones are dropped.
  static constexpr int kKeptProblems = 20;

  struct Problem {
    QDateTime when;
    QString text;
  };

  // Follows `activity` (not owned; must outlive the bar) and ServerProxy::instance().
  explicit ActivityBar(host::BackupActivity* activity, QWidget* parent = nullptr);
  ~ActivityBar() override;

  // Shows `text` in the bar and keeps it in the list, newest last. The same
  // text again within a minute only renews its time (a phone retrying with an
  // old code does not flood the list).
  void addProblem(const QString& text);
  const QList<Problem>& problems() const { return problems_; }

  // Opens (or raises) the list of problems.
  void showProblems();

 private:
  void refresh();
  void onFailed(const QString& user, const QString& access, const QString& album, const QString& name, int result);
  void onBackupEnded(const host::BackupSummary& summary);
  void onBadToken(const QString& peer);

  Ui::ActivityBar* ui;
  host::BackupActivity* activity_;
  QList<Problem> problems_;
  qint64 problem_ms_ = -1;  // when the latest problem was shown
  bool has_summary_ = false;
  host::BackupSummary last_;
  qint64 summary_ms_ = -1;
  QPointer<QDialog> log_;
  QTimer* pause_poll_ = nullptr;  // follows the paused state and its refusals
};

}  // namespace tavri::app
