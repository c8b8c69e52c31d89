/*
 * Shows the state of the store check as one line of text, with buttons to start a check and to
 * open the history. Each statusChanged leads to refresh, which rebuilds the text and the state of
 * the button from a fresh status, so nothing about the check is kept here.
 */
#include "app/store_check_box.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/history_dialog.h"
#include "host/catalogue_service.h"
#include "host/store_check.h"
#include "store/catalogue.h"

namespace tavri::app {

namespace {

constexpr qint64 kDayMs = 24LL * 3600 * 1000;

QString when_text(qint64 ms) {
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(ms);
  const QLocale locale;
  // Today's times go without the date; any other day shows date and time.
  if (when.date() == QDate::currentDate()) return locale.toString(when.time(), QLocale::ShortFormat);
  return locale.toString(when, QLocale::ShortFormat);
}

}  // namespace

StoreCheckBox::StoreCheckBox(host::StoreCheck& check, host::CatalogueService& catalogue, QWidget* parent)
    : QWidget(parent),
      check_(check),
      catalogue_(catalogue),
      summary_(new QLabel(this)),
      check_now_(new QPushButton(this)),
      history_(new QPushButton(this)) {
  setObjectName("store_check");
  summary_->setObjectName("check_summary");
  summary_->setStyleSheet("color:#5D5D5D;font-size:12px;");
  summary_->setTextFormat(Qt::PlainText);
  summary_->setWordWrap(true);
  check_now_->setObjectName("check_now");
  check_now_->setText(tr("check_now"));
  check_now_->setAutoDefault(false);
  check_now_->setAccessibleDescription(tr("check_now_description"));
  history_->setObjectName("history");
  history_->setText(tr("check_history"));
  history_->setAutoDefault(false);
  history_->setAccessibleDescription(tr("check_history_description"));
  // The summary on a line of its own (it wraps in a narrow window), the
  // buttons below it.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(summary_);
  auto* row = new QHBoxLayout();
  row->addWidget(check_now_);
  row->addWidget(history_);
  row->addStretch(1);
  column->addLayout(row);

  connect(&check_, &host::StoreCheck::statusChanged, this, &StoreCheckBox::refresh);
  connect(check_now_, &QPushButton::clicked, this, [this] {
    check_.checkNow();
    // Disabled at once, so a second click cannot come in before the status changes; refresh then
    // decides again.
    check_now_->setEnabled(false);
  });
  connect(history_, &QPushButton::clicked, this, [this] { openHistory(); });
  refresh();
}

void StoreCheckBox::refresh() {
  const host::StoreCheck::Status st = check_.status();
  QString text;
  // The first match wins: a round under way hides the last result, and the period matters only
  // while no check has ended.
  if (st.running) {
    text = (st.waiting ? tr("check_waiting") : tr("check_running")).arg(st.files_done).arg(st.files_total);
  } else if (st.has_last) {
    // The first arg call fills the two lowest markers, then damaged and removed take the next two.
    // A translation has to number its markers in this order.
    text = tr("check_last")
               .arg(when_text(st.last.ended_ms), tr("check_files", nullptr, st.last.files))
               .arg(st.last.damaged)
               .arg(st.last.removed);
  } else if (st.period_ms > 0) {
    // Whole days, rounded down but at least 1: 12 hours divide to 0 and show as 1, 36 hours give
    // 1, and 7 days give 7.
    text = tr("check_never", nullptr, static_cast<int>(std::max<qint64>(1, st.period_ms / kDayMs)));
  } else {
    text = tr("check_off");
  }
  summary_->setText(text);
  summary_->setToolTip(text);
  // Needs an open catalogue too, so the button can stay disabled while no check runs.
  check_now_->setEnabled(!st.running && catalogue_.current() != nullptr);
}

HistoryDialog* StoreCheckBox::openHistory() {
  if (dialog_ == nullptr) {
    dialog_ = new HistoryDialog(catalogue_, this);
    dialog_->setAttribute(Qt::WA_DeleteOnClose);
  }
  // Reloaded on every call, since a dialog already open may show an older list.
  dialog_->reload();
  dialog_->show();
  dialog_->raise();
  dialog_->activateWindow();
  return dialog_;
}

}  // namespace tavri::app
