/*
 * Shows the album root and its free space, and carries out the panel's actions on the session:
 * changing the root, drawing a new pairing code, listing phones and starting at login. The button
 * slots only ask the user; changeRoot and resetPairing do the work, show a refusal and emit a
 * signal on success. refresh reads the root from the session each time, so the panel keeps no copy
 * of it. Only the folder of older albums is remembered here, for the button that opens it.
 */
#include "app/settings_panel.h"

#include <QBoxLayout>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QStorageInfo>

#include "app/autostart.h"
#include "app/library_move_dialog.h"
#include "app/old_libraries.h"
#include "app/open_folder.h"
#include "app/phone_list_dialog.h"
#include "app/store_check_box.h"
#include "base/fs.h"
#include "base/log.h"
#include "host/app_paths.h"
#include "host/library.h"
#include "host/library_move.h"
#include "host/session.h"
#include "ui_settings_panel.h"

namespace tavri::app {

namespace {

QString to_qstring(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

}  // namespace

SettingsPanel::SettingsPanel(host::Session& session, QWidget* parent)
    : QWidget(parent), session_(session), ui(new Ui::SettingsPanel) {
  ui->setupUi(this);
  // The page's own white shows through the scroll area.
  ui->scroll->viewport()->setAutoFillBackground(false);
  // The page scrolls to the control that has the focus; the scroll area
  // itself is no stop of Tab.
  ui->scroll->setFocusPolicy(Qt::NoFocus);
  ui->content->setAutoFillBackground(false);

  ui->label_root->setText(tr("dialog_setting_label_root"));
  ui->input_root->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  ui->input_root->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  ui->btn_select_path->setText(tr("settings_change_root"));
  ui->btn_open_album->setText(QWidget::tr("form_upload_open_album_root"));
  ui->btn_new_pairing->setText(tr("settings_new_pairing"));
  ui->btn_phones->setText(tr("settings_phones"));
  ui->check_autostart->setText(tr("settings_start_at_login"));
  ui->btn_open_old_root->setText(tr("settings_open_old_root"));
  // Every control has a name and a description for screen readers.
  ui->label_root->setBuddy(ui->input_root);
  // Leaves out the editing flag: the path can be selected and copied but not typed over, so a new
  // root comes in through changeRoot.
  ui->input_root->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  ui->input_root->setAccessibleName(tr("settings_root_name"));
  ui->input_root->setAccessibleDescription(tr("settings_root_description"));
  ui->btn_select_path->setAccessibleDescription(tr("settings_change_root_description"));
  ui->btn_open_album->setAccessibleDescription(tr("settings_open_album_description"));
  ui->btn_new_pairing->setAccessibleDescription(tr("settings_new_pairing_description"));
  ui->btn_phones->setAccessibleDescription(tr("settings_phones_description"));
  ui->check_autostart->setAccessibleDescription(tr("settings_autostart_description"));
  ui->btn_open_old_root->setAccessibleDescription(tr("settings_open_old_root_description"));
  ui->label_root_note->hide();
  ui->btn_open_old_root->hide();
  // Set before toggled is connected below, so showing the present state does not write the
  // autostart setting.
  ui->check_autostart->setChecked(autostart_enabled());
  // The check of the stored files, with Check now and the backup history.
  addGroup(new StoreCheckBox(session_.check(), session_.catalogue(), this));
  refresh();

  connect(ui->btn_open_album, &QPushButton::clicked, this, &SettingsPanel::on_open);
  connect(ui->btn_select_path, &QPushButton::clicked, this, &SettingsPanel::on_btn_set_path);
  connect(ui->btn_new_pairing, &QPushButton::clicked, this, &SettingsPanel::on_new_pairing);
  connect(ui->btn_phones, &QPushButton::clicked, this, [this] { openPhones(); });
  connect(ui->check_autostart, &QCheckBox::toggled, this, &SettingsPanel::on_autostart_toggled);
  connect(ui->btn_open_old_root, &QPushButton::clicked, this, [this] { open_folder(old_root_, this); });
}

// Frees only the struct of pointers; the widgets it points to are children of the panel and go
// with it.
SettingsPanel::~SettingsPanel() { delete ui; }

void SettingsPanel::addGroup(QWidget* group) { ui->layout_groups->addWidget(group); }

void SettingsPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Free space may have changed while the panel was hidden.
  refresh();
}

void SettingsPanel::refresh() {
  const QString root = to_qstring(session_.root());
  // setPlainText would drop the user's selection and cursor, so an unchanged path is left alone.
  if (ui->input_root->toPlainText() != root) ui->input_root->setPlainText(root);
  ui->input_root->setToolTip(root);
  const QStorageInfo disk(root);
  // A root that does not exist gives an invalid QStorageInfo, and a size of 0 would say nothing
  // useful; both show the "unknown" text.
  if (disk.isValid() && disk.bytesTotal() > 0) {
    const QLocale locale;
    ui->label_free_space->setText(
        tr("settings_free_space")
            .arg(locale.formattedDataSize(disk.bytesAvailable()), locale.formattedDataSize(disk.bytesTotal())));
  } else {
    ui->label_free_space->setText(tr("settings_free_space_unknown"));
  }
}

void SettingsPanel::on_open() { open_folder(to_qstring(session_.data_folder()), this); }

void SettingsPanel::on_btn_set_path() {
  QFileDialog dialog(this, tr("dialog_setting_label_root"), to_qstring(session_.root()));
  dialog.setObjectName("root_dialog");
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  changeRoot(dialog.selectedFiles().first());
}

// The order matters: check the folder, ask about the library, move it, switch the root, and only
// then record the choice and look for albums left behind. A cancel or a failed move returns before
// the note, the refresh and rootChanged.
bool SettingsPanel::changeRoot(const QString& chosen) {
  // Made absolute and cleaned so that equal folders compare equal: "/data/old/../photos/" becomes
  // "/data/photos".
  const QString path = QDir::cleanPath(QDir(chosen).absolutePath());
  const QString old_root = to_qstring(session_.root());
  // The library may move along; a move to this folder begun before goes on
  // from where it began.
  QString from = old_root;
  // `from` starts as the present root, but a move begun before can replace it with the folder that
  // move started in. That is why old_root is kept apart.
  const bool continuing = LibraryMoveDialog::pendingFrom(path, &from);
  // Choosing the present root again counts as success without a signal, unless an earlier move
  // into it still has to go on.
  if (path == QDir::cleanPath(old_root) && !continuing) return true;
  std::string why;
  // Captures `why` by reference, so it shows the reason that check_root or change_root fills in
  // later.
  auto refuse = [&] {
    QMessageBox::warning(this, QCoreApplication::translate("MainWindow", "appname"),
                         tr("settings_root_change_failed").arg(path, QString::fromStdString(why)));
    return false;
  };
  // Checked before the question, so nobody is asked about moving a library to a folder that is
  // refused anyway.
  if (session_.check_root(path.toUtf8().toStdString(), &why) != 0) return refuse();
  const LibraryMoveDialog::Choice choice = LibraryMoveDialog::ask(this, from, path, continuing);
  if (choice == LibraryMoveDialog::Choice::kCancel) return false;
  if (choice == LibraryMoveDialog::Choice::kMove && !LibraryMoveDialog::run(session_, this, from, path, nullptr))
    return false;
  // The root may already be `path`, for instance when a pending move into the present root goes
  // on; change_root is then skipped.
  if (to_qstring(session_.root()) != path && session_.change_root(path.toUtf8().toStdString(), &why) != 0) {
    return refuse();
  }
  base::log::debug("DialogSetting set save path \"%s\"", qUtf8Printable(path));
  // A move left waiting for another folder is not wanted any more.
  host::root_chosen(old_root.toUtf8().toStdString(), path.toUtf8().toStdString());
  // Albums received before that stay where they are: say where, and offer them.
  const QString old_data = to_qstring(host::data_folder_of(from.toUtf8().toStdString()));
  // Looks under `from`, not old_root, since that is where the library came from. One subfolder is
  // enough to show the note and the button; with none, both are hidden, which also clears the note
  // of an earlier change.
  std::vector<std::string> old_users;
  base::fs::list_subfolders(old_data.toUtf8().constData(), old_users, false);
  if (!old_users.empty()) {
    if (choice != LibraryMoveDialog::Choice::kNothingToMove) keep_old_library(old_data);
    // Holds the data folder, not the root above it. The button's handler reads it at the click, so
    // it opens the folder of the latest change.
    old_root_ = old_data;
    // The path wraps after any "/" where the line is full.
    ui->label_root_note->setText(tr("settings_root_changed").arg(old_data));
    ui->label_root_note->setToolTip(tr("settings_root_changed").arg(old_data));
    ui->label_root_note->show();
    ui->btn_open_old_root->show();
  } else {
    ui->label_root_note->hide();
    ui->btn_open_old_root->hide();
  }
  refresh();
  // Sent last, when the panel already shows the new root.
  emit rootChanged(path);
  return true;
}

void SettingsPanel::on_new_pairing() {
  QMessageBox box(this);
  box.setObjectName("confirm_new_pairing");
  box.setIcon(QMessageBox::Warning);
  box.setWindowTitle(tr("settings_new_pairing"));
  box.setText(tr("settings_new_pairing_confirm"));
  QPushButton* yes = box.addButton(tr("settings_new_pairing_yes"), QMessageBox::DestructiveRole);
  QPushButton* no = box.addButton(tr("settings_cancel"), QMessageBox::RejectRole);
  yes->setObjectName("yes");
  no->setObjectName("cancel");
  // Enter falls on Cancel, and Escape does too through its RejectRole, so a new code takes a
  // deliberate click.
  box.setDefaultButton(no);
  box.exec();
  // Compares the button itself, because exec() returns no standard result for buttons added with a
  // text.
  if (box.clickedButton() != yes) return;
  resetPairing();
}

bool SettingsPanel::resetPairing() {
  // An empty code means that none was drawn; pairingReset is then not sent.
  if (session_.reset_pairing().empty()) {
    QMessageBox::warning(this, QCoreApplication::translate("MainWindow", "appname"), tr("settings_new_pairing_failed"));
    return false;
  }
  emit pairingReset();
  return true;
}

PhoneListDialog* SettingsPanel::openPhones() {
  // Closing the dialog deletes it and the QPointer turns null, so the next call builds a new one;
  // until then the open one is raised.
  if (phones_ == nullptr) {
    phones_ = new PhoneListDialog(session_, this);
    phones_->setAttribute(Qt::WA_DeleteOnClose);
  }
  phones_->show();
  phones_->raise();
  phones_->activateWindow();
  return phones_;
}

void SettingsPanel::on_autostart_toggled(bool on) {
  QString error;
  if (autostart_set(on, &error)) return;
  QMessageBox::warning(this, QCoreApplication::translate("MainWindow", "appname"),
                       tr("settings_autostart_failed").arg(autostart_path(), error));
  // Without the blocker, putting the box back to the real state would emit toggled and run this
  // slot again.
  const QSignalBlocker block(ui->check_autostart);
  ui->check_autostart->setChecked(autostart_enabled());
}

}  // namespace tavri::app
