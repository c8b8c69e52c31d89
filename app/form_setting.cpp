/*
 * Sets up the settings panel and carries out its buttons: one opens the server's data folder in
 * the file manager, the other picks a new root and passes it to the server. The folder is read
 * from the server at each click, so a changed root takes effect without further work.
 */
#include "app/form_setting.h"

#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QUrl>

#include "store/album_layout.h"
#include "host/server.h"
#include "ui_form_setting.h"

namespace {

QString to_qstring(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

}  // namespace

FormSetting::FormSetting(QWidget* parent) : QWidget(parent), ui(new Ui::FormSetting) {
  ui->setupUi(this);

  ui->label_root->setText(tr("dialog_setting_label_root"));
  ui->input_root->setReadOnly(true);
  ui->btn_select_path->setText(QString());
  ui->btn_select_path->setStyleSheet("border-image:url(:res/image/icons8-folder-50.png);");
  ui->input_root->setText(to_qstring(Server::I()->RootDir()));
  ui->btn_open_album->setText(QWidget::tr("form_upload_open_album_root"));

  connect(ui->btn_open_album, &QPushButton::clicked, this, &FormSetting::on_open);
  connect(ui->btn_select_path, &QPushButton::clicked, this, &FormSetting::on_btn_set_path);
  connect(ui->input_root, &QLineEdit::textEdited, this, &FormSetting::on_save_path_edited);

  ui->label_root->hide();
  ui->btn_select_path->hide();
  ui->input_root->hide();
}

FormSetting::~FormSetting() { delete ui; }

void FormSetting::on_open() {
  const std::string data_folder = Server::I()->DataDir();
  // Made absolute first, because a file URL needs a full path.
  QDesktopServices::openUrl(QUrl::fromLocalFile(QDir(to_qstring(data_folder)).absolutePath()));
}

void FormSetting::on_btn_set_path() {
  const QString path =
      QFileDialog::getExistingDirectory(this, tr("dialog_setting_label_root"), QString(), QFileDialog::ShowDirsOnly);
  // The path is empty when the user cancels; the root then stays as it is.
  if (path.isEmpty()) return;
  ui->input_root->setText(path);
  Server::I()->SetRootDir(path.toUtf8().constData());
  qDebug() << "DialogSetting set save path" << path;
}

// Does nothing: the field is read-only, and setText() does not emit textEdited.
void FormSetting::on_save_path_edited(const QString&) {}
