/*
 * Shows the catalogue's recent backups as a flat table. The constructor only builds the widgets;
 * reload() fills them and can be called again at any time, since it clears the list and reads both
 * the catalogue and the phones' labels afresh. The list and the "none" text take turns in the same
 * column, depending on whether any backup was found.
 */
#include "app/history_dialog.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "host/backup_activity.h"
#include "host/catalogue_service.h"
#include "host/phone_book.h"
#include "store/catalogue.h"

namespace tavri::app {

HistoryDialog::HistoryDialog(host::CatalogueService& catalogue, QWidget* parent)
    : QDialog(parent), catalogue_(catalogue), list_(new QTreeWidget(this)), empty_(new QLabel(this)) {
  setObjectName("history_dialog");
  setWindowTitle(tr("history_title"));
  resize(640, 320);
  list_->setObjectName("history_list");
  list_->setRootIsDecorated(false);
  list_->setColumnCount(6);
  list_->setHeaderLabels({tr("history_user"), tr("history_when"), tr("history_files"), tr("history_kinds"),
                          tr("history_size"), tr("history_failed")});
  list_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  list_->setAccessibleName(tr("history_list_name"));
  list_->setAccessibleDescription(tr("history_list_description"));
  empty_->setObjectName("history_empty");
  empty_->setText(tr("history_none"));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  buttons->button(QDialogButtonBox::Close)->setAccessibleDescription(tr("history_close_description"));
  auto* column = new QVBoxLayout(this);
  // The list takes all the spare height; the text and the buttons keep their own.
  column->addWidget(list_, 1);
  column->addWidget(empty_);
  column->addWidget(buttons);
}

void HistoryDialog::reload() {
  list_->clear();
  std::vector<store::BackupRecord> backups;
  // Holding the shared pointer keeps this catalogue alive for the whole read. With none open,
  // backups stays empty and the "none" text is shown.
  std::shared_ptr<store::Catalogue> cat = catalogue_.current();
  if (cat) cat->recent_backups(kPerUser, &backups);
  // Mixes the users' backups into one order by end time. On equal ends the later start goes first:
  // of two ending at 900, the one begun at 300 precedes the one begun at 100. Full ties keep the
  // catalogue's order.
  std::stable_sort(backups.begin(), backups.end(), [](const store::BackupRecord& a, const store::BackupRecord& b) {
    return a.last_ms != b.last_ms ? a.last_ms > b.last_ms : a.first_ms > b.first_ms;
  });
  host::PhoneList phones;
  host::load_phones(host::phones_path(), &phones);
  const QLocale locale;
  for (const store::BackupRecord& b : backups) {
    auto* item = new QTreeWidgetItem(list_);
    const QString user = QString::fromStdString(b.user);
    const QString label = QString::fromStdString(host::user_label(phones, b.user));
    item->setText(0, label);
    if (label != user) item->setToolTip(0, user);
    item->setText(1, locale.toString(QDateTime::fromMSecsSinceEpoch(b.last_ms), QLocale::ShortFormat));
    item->setText(2, locale.toString(b.files));
    item->setText(3, tr("history_photos_videos").arg(locale.toString(b.photos), locale.toString(b.videos)));
    item->setText(4, host::format_size(b.bytes));
    item->setText(5, locale.toString(b.failed));
    // The columns from the file count on are right-aligned, so that figures line up.
    for (int c = 2; c < 6; ++c) item->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
  }
  empty_->setVisible(backups.empty());
  list_->setVisible(!backups.empty());
}

}  // namespace tavri::app
