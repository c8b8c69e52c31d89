/*
 * Puts the state of the second copy into one line of text and shows it in a label that follows
 * statusChanged. The text is built in layers: reason words a failure, problem decides whether it
 * is worth reporting, and line combines that with progress, checks and retry time. These three
 * work only from their arguments, so other widgets can use the same wording.
 */
#include "app/second_copy_status.h"

#include <QLocale>

#include "host/backup_activity.h"

namespace tavri::app {

namespace {

// A time of today is shown without its date; any other day gets both.
QString clock_of(const QDateTime& when) {
  const QLocale locale;
  if (when.date() == QDate::currentDate()) return locale.toString(when.time(), QLocale::ShortFormat);
  return locale.toString(when, QLocale::ShortFormat);
}

}  // namespace

SecondCopyStatus::SecondCopyStatus(host::SecondCopy* copy, QWidget* parent) : QLabel(parent), copy_(copy) {
  setObjectName("second_copy_status");
  setStyleSheet("color:#5D5D5D;font-size:12px;");
  // Keeps a destination or detail that looks like markup from being rendered as such.
  setTextFormat(Qt::PlainText);
  connect(copy_, &host::SecondCopy::statusChanged, this, &SecondCopyStatus::refresh);
  refresh();
}

QString SecondCopyStatus::reason(host::CopyFailure failure, const QString& dest, int stall_s) {
  switch (failure) {
    case host::CopyFailure::kNone:
      return QString();
    case host::CopyFailure::kNotInstalled:
      return tr("copy_reason_not_installed");
    case host::CopyFailure::kUnreachable:
      return tr("copy_reason_unreachable").arg(dest);
    case host::CopyFailure::kAuthentication:
      return tr("copy_reason_authentication").arg(dest);
    case host::CopyFailure::kFull:
      return tr("copy_reason_full").arg(dest);
    case host::CopyFailure::kUnknownRemote:
      return tr("copy_reason_unknown_remote").arg(dest);
    case host::CopyFailure::kDiffers:
      return tr("copy_reason_differs").arg(dest);
    case host::CopyFailure::kDestMissing:
      return tr("copy_reason_dest_missing").arg(dest);
    case host::CopyFailure::kDestOther:
      return tr("copy_reason_dest_other").arg(dest);
    case host::CopyFailure::kStopped:
      return tr("copy_reason_stopped");
    case host::CopyFailure::kStalled:
      return tr("copy_reason_stalled").arg(dest).arg(stall_s);
    case host::CopyFailure::kNoCatalogue:
      return tr("copy_reason_no_catalogue");
    case host::CopyFailure::kOther:
      // Shares the general text below with any value the switch does not name.
      break;
  }
  return tr("copy_reason_other");
}

QString SecondCopyStatus::problem(const host::CopyStatus& st) {
  // A stopped copy counts as no problem, so it is neither reported nor coloured red.
  if (st.failure == host::CopyFailure::kNone || st.failure == host::CopyFailure::kStopped) return QString();
  // A refused DEST is said in its own plain words.
  if (st.failure == host::CopyFailure::kDestMissing || st.failure == host::CopyFailure::kDestOther) {
    return reason(st.failure, st.dest, st.stall_s);
  }
  QString text = tr("copy_failed").arg(reason(st.failure, st.dest, st.stall_s));
  if (!st.detail.isEmpty()) text += tr("copy_detail").arg(st.detail);
  return text;
}

QString SecondCopyStatus::line(const host::CopyStatus& st) {
  // The order decides what wins: no destination, then running work, then a failure, then the last
  // good result. A failure thus hides an earlier successful check.
  if (st.dest.isEmpty()) return tr("copy_not_set");
  switch (st.phase) {
    case host::CopyStatus::Phase::kCopying: {
      const host::CopyProgress& p = st.progress;
      // Both totals are still 0 before the amount of work is known, and "0 of 0" would say
      // nothing.
      if (p.total_files == 0 && p.total_bytes == 0) return tr("copy_starting").arg(st.dest);
      return tr("copy_progress")
          .arg(p.files)
          .arg(p.total_files)
          .arg(host::format_size(p.bytes), host::format_size(p.total_bytes))
          .arg(p.percent())
          .arg(host::format_size(p.speed));
    }
    case host::CopyStatus::Phase::kChecking:
      return tr("copy_checking").arg(st.dest);
    case host::CopyStatus::Phase::kIdle:
      break;
  }
  const QString failed = problem(st);
  if (!failed.isEmpty()) {
    if (!st.next_retry.isValid()) return failed;
    return failed + tr("copy_next_try").arg(clock_of(st.next_retry));
  }
  if (st.verified && st.last_check.isValid()) {
    return tr("copy_verified").arg(clock_of(st.last_check));
  }
  // With a valid last copy and 3 unverified, the line gives destination, time and 3; with 0 it
  // falls through to the "not run" text.
  if (st.last_copy.isValid() && st.unverified > 0) {
    return tr("copy_not_verified").arg(st.dest, clock_of(st.last_copy)).arg(st.unverified);
  }
  return tr("copy_not_run").arg(st.dest);
}

void SecondCopyStatus::refresh() {
  const host::CopyStatus& st = copy_->status();
  setVisible(!st.dest.isEmpty());
  const QString now = line(st);
  setText(now);
  setToolTip(now.toHtmlEscaped());
  // Red only when idle: a failure still held in the status while a new attempt runs stays grey,
  // matching the progress text line gives then.
  const bool failed = st.phase == host::CopyStatus::Phase::kIdle && !problem(st).isEmpty();
  setStyleSheet(failed ? "color:#C62828;font-size:12px;" : "color:#5D5D5D;font-size:12px;");
}

}  // namespace tavri::app
