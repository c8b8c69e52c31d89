#pragma once
// The second copy in the status bar: a copy in progress (files, bytes,
// percent, rate), the check, and when idle the copy's state ("Second copy: up
// to date, verified (12:03)", or why it failed and when it is tried again).
// The same words serve the tray's tool tip and the problems list. It only
// presents what host::SecondCopy reports. User-interface thread only.

#include <QLabel>
#include <QString>

#include "host/second_copy.h"

namespace tavri::app {

class SecondCopyStatus : public QLabel {
  Q_OBJECT
 public:
  // Follows `copy` (not owned; must outlive the label). Hidden while no
  // second copy is set.
  explicit SecondCopyStatus(host::SecondCopy* copy, QWidget* parent = nullptr);

  // The state of `status` in the window's words, one line.
  static QString line(const host::CopyStatus& status);
  // Why the last run failed, for the problems list: "Second copy failed: …"
  // without the time of the next try. Empty when it did not fail.
  static QString problem(const host::CopyStatus& status);
  // The words of one failure, naming DEST where it helps; a stall says its
  // `stall_s` seconds.
  static QString reason(host::CopyFailure failure, const QString& dest, int stall_s = host::kStallSeconds);

  // Shows the copy's state again (after a note such as a restore's).
  void refresh();

 private:
  host::SecondCopy* copy_;
};

}  // namespace tavri::app
