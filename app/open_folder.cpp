#include "app/open_folder.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QMessageBox>
#include <QUrl>

namespace tavri::app {

bool open_folder(const QString& path, QWidget* parent) {
  const QString absolute = QDir(path).absolutePath();
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(absolute))) return true;
  auto* box = new QMessageBox(parent);
  box->setObjectName("open_folder_failed");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(QMessageBox::Information);
  box->setWindowTitle(QCoreApplication::translate("MainWindow", "appname"));
  box->setText(QCoreApplication::translate("OpenFolder", "open_folder_failed"));
  box->setInformativeText(absolute);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box->setStandardButtons(QMessageBox::Ok);
  box->setWindowModality(Qt::ApplicationModal);
  box->show();
  return false;
}

}  // namespace tavri::app
