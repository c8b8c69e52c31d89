/*
 * Shows the phone list in a table and writes changes back through the host functions on
 * phones.json. refresh() turns the current list into rows of text, compares them with what is
 * drawn and rebuilds the table only on a difference; the timer and the edits made here lead to it.
 * An edit goes to the file first, then a running session reloads it, then the rows are drawn from
 * the list rather than from what was typed.
 */
#include "app/phone_list_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStringList>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <vector>

#include "app/desktop_helpers.h"
#include "host/phone_book.h"
#include "host/session.h"

namespace tavri::app {

namespace {

// Also the order of the texts in the rows that refresh() builds; kForget has no text and holds a
// button, and kColumns is the count.
enum Column { kLabel, kUser, kPairedOn, kLastSeen, kReceived, kCode, kForget, kColumns };

QString to_qstring(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// The list as the running server knows it (with what it counted and not yet
// wrote), or as phones.json holds it while the server is not running.
host::PhoneList current_list(host::Session& session) {
  if (session.started()) return session.phones().list();
  host::PhoneList list;
  host::load_phones(host::phones_path(), &list);
  return list;
}

QTableWidgetItem* fixed_item(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
  return item;
}

}  // namespace

PhoneListDialog::PhoneListDialog(host::Session& session, QWidget* parent) : QDialog(parent), session_(session) {
  setObjectName("phones_dialog");
  style_dialog(this);
  setWindowTitle(tr("phones_title"));
  resize(820, 380);

  table_ = new QTableWidget(0, kColumns, this);
  table_->setObjectName("phone_table");
  table_->setHorizontalHeaderLabels({tr("phones_col_label"), tr("phones_col_user"), tr("phones_col_paired_on"),
                                     tr("phones_col_last_seen"), tr("phones_col_received"), tr("phones_col_code"),
                                     QString()});
  // The last column holds the Forget buttons: no title drawn, one heard.
  table_->horizontalHeaderItem(kForget)->setData(Qt::AccessibleTextRole, tr("phones_forget"));
  table_->setAccessibleName(tr("phones_table_name"));
  table_->setAccessibleDescription(tr("phones_table_description"));
  // Tab leaves the table (arrows move within it), on to its Forget buttons.
  table_->setTabKeyNavigation(false);
  table_->verticalHeader()->hide();
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setSectionResizeMode(kLabel, QHeaderView::Stretch);

  shared_text_ = new QLabel(this);
  shared_text_->setObjectName("shared_text");
  shared_text_->setWordWrap(true);
  shared_switch_ = new QCheckBox(tr("phones_shared_switch"), this);
  shared_switch_->setObjectName("shared_switch");
  shared_switch_->setAccessibleDescription(tr("phones_shared_switch_description"));

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(table_, 1);
  layout->addWidget(shared_text_);
  layout->addWidget(shared_switch_);

  connect(table_, &QTableWidget::itemChanged, this, &PhoneListDialog::on_item_changed);
  connect(shared_switch_, &QCheckBox::toggled, this, &PhoneListDialog::on_shared_toggled);

  refresh();
  timer_ = new QTimer(this);
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, &PhoneListDialog::refresh);
  timer_->start();
}

void PhoneListDialog::server_take_up() {
  if (session_.started()) session_.phones().reload();
}

void PhoneListDialog::refresh() {
  // A label being edited is a line edit inside the table: redrawing would
  // throw the typing away.
  QWidget* focus = QApplication::focusWidget();
  if (focus != nullptr && qobject_cast<QLineEdit*>(focus) != nullptr && table_->isAncestorOf(focus)) return;
  const host::PhoneList list = current_list(session_);
  // While the server is stopped the list of users is empty, so no shared row is drawn even when
  // the shared code is on.
  const std::vector<std::string> shared_users =
      session_.started() ? session_.phones().shared_users() : std::vector<std::string>();
  const QLocale locale;
  auto when = [&](int64_t seconds) {
    if (seconds <= 0) return tr("phones_never");
    return locale.toString(QDateTime::fromSecsSinceEpoch(seconds), QLocale::ShortFormat);
  };

  // One line of text per row: the rows are drawn again only when one changed.
  std::vector<QStringList> rows;
  std::vector<uint64_t> ids;
  for (const host::Phone& p : list.phones) {
    // Forgotten phones stay in the list with a mark, so they have to be skipped here.
    if (p.forgotten) continue;
    // Time and address go in with one arg() call, so a percent sign in the first is not taken for
    // a placeholder of the second.
    const QString seen = p.last_seen <= 0 ? tr("phones_never")
                                          : tr("phones_seen_from").arg(when(p.last_seen), to_qstring(p.last_address));
    rows.push_back(
        {to_qstring(p.label), p.user.empty() ? tr("phones_not_signed_in") : to_qstring(p.user), when(p.paired_on), seen,
         tr("phones_received_count").arg(p.files).arg(locale.formattedDataSize(p.bytes)), tr("phones_own_code")});
    ids.push_back(p.id);
  }
  if (list.shared_code) {
    for (const std::string& user : shared_users) {
      rows.push_back(
          {tr("phones_shared_row"), to_qstring(user), QString(), QString(), QString(), tr("phones_shared_code")});
      // Id 0 marks a row without a phone of its own: its label is fixed, it gets no Forget button
      // and on_item_changed() ignores it.
      ids.push_back(0);
    }
  }
  QStringList users;
  for (const std::string& u : shared_users) users << to_qstring(u);
  QString shared;
  if (!list.shared_code) {
    shared = tr("phones_shared_off");
  } else if (users.isEmpty()) {
    shared = tr("phones_shared_on") + " " + tr("phones_shared_no_users");
  } else {
    shared = tr("phones_shared_on") + " " + tr("phones_shared_users").arg(users.join(", "));
  }

  // A fingerprint of what is shown: the shared text, 1 or 0 for the switch, then a line per row
  // such as 7, "Alice's phone", "alice" and so on with tabs between. The ids are in it because
  // items and buttons carry them, so two phones with equal texts do not pass for each other. It is
  // never empty, so clearing drawn_ forces the next redraw.
  std::string drawn = shared.toStdString() + (list.shared_code ? "\n1" : "\n0");
  for (size_t i = 0; i < rows.size(); ++i) {
    drawn += "\n" + std::to_string(ids[i]) + "\t" + rows[i].join("\t").toStdString();
  }
  if (drawn == drawn_) return;
  drawn_ = drawn;

  shared_text_->setText(shared);
  {
    // setChecked() would otherwise emit toggled and write the value just read back to phones.json.
    const QSignalBlocker block(shared_switch_);
    shared_switch_->setChecked(list.shared_code);
  }
  // Filling the table would otherwise emit itemChanged and have on_item_changed() rename phones to
  // the labels they already have.
  const QSignalBlocker block(table_);
  table_->setRowCount(0);
  table_->setRowCount(static_cast<int>(rows.size()));
  // Tab goes from the table through the buttons from top to bottom and ends at the switch; buttons
  // made later than the switch would otherwise come after it.
  QWidget* previous = table_;
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const uint64_t id = ids[r];
    for (int c = 0; c < rows[r].size(); ++c) {
      // Only a phone's own label can be edited.
      QTableWidgetItem* item = c == kLabel && id != 0 ? new QTableWidgetItem(rows[r][c]) : fixed_item(rows[r][c]);
      item->setData(Qt::UserRole, QVariant::fromValue<qulonglong>(id));
      table_->setItem(r, c, item);
    }
    if (id == 0) continue;
    auto* forget_button = new QPushButton(tr("phones_forget"));
    forget_button->setObjectName("forget_" + QString::number(id));
    // Push buttons in a dialog are auto-default, so Enter pressed elsewhere could otherwise press
    // Forget.
    forget_button->setAutoDefault(false);
    forget_button->setAccessibleName(tr("phones_forget_name").arg(rows[r][kLabel]));
    forget_button->setAccessibleDescription(tr("phones_forget_description"));
    connect(forget_button, &QPushButton::clicked, this, [this, id] { forget(id); });
    table_->setCellWidget(r, kForget, forget_button);
    QWidget::setTabOrder(previous, forget_button);
    previous = forget_button;
  }
  QWidget::setTabOrder(previous, shared_switch_);
}

bool PhoneListDialog::forget(uint64_t id) {
  if (host::forget_phone_id(host::phones_path(), id) < 0) {
    QMessageBox::warning(this, windowTitle(), tr("phones_change_failed"));
    return false;
  }
  server_take_up();
  // The row goes now, even when the button that asked was inside it.
  QTimer::singleShot(0, this, &PhoneListDialog::refresh);
  return true;
}

void PhoneListDialog::on_item_changed(QTableWidgetItem* item) {
  if (item == nullptr || item->column() != kLabel) return;
  const uint64_t id = item->data(Qt::UserRole).toULongLong();
  if (id == 0) return;
  const int rc = host::rename_phone(host::phones_path(), id, item->text().trimmed().toStdString());
  if (rc == 1) QMessageBox::warning(this, windowTitle(), tr("phones_label_refused"));
  if (rc < 0) QMessageBox::warning(this, windowTitle(), tr("phones_change_failed"));
  if (rc == 0) server_take_up();
  // Either way the rows show the list as it is now.
  drawn_.clear();
  // A refused label leaves the list as it was, so with drawn_ kept the refresh would see no
  // difference and the typed text would stay. It waits for the event loop, since the table is
  // still busy with the item that changed.
  QTimer::singleShot(0, this, &PhoneListDialog::refresh);
}

void PhoneListDialog::on_shared_toggled(bool on) {
  if (host::set_shared_code(host::phones_path(), on) != 0) {
    QMessageBox::warning(this, windowTitle(), tr("phones_change_failed"));
  } else {
    server_take_up();
  }
  drawn_.clear();
  // After a failed write the list still has the old value, and the redraw sets the switch back to
  // it.
  refresh();
}

}  // namespace tavri::app
