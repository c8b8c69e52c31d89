/*
 * Hands a path to the desktop as a local-file URL and, when openUrl reports failure, falls back to
 * a dialog from which the path can be copied. open_folder and open_file differ in the failure
 * message and in how they make the path absolute. The callers do not wait for the dialog: it is
 * shown, returned, and deleted when it closes.
 */
#include "app/open_folder.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace tavri::app {

void copy_path(const QString& path) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(path, QClipboard::Clipboard);
  // Only some platforms, X11 among them, have a selection apart from the clipboard; a middle click
  // pastes from it.
  if (clipboard->supportsSelection()) clipboard->setText(path, QClipboard::Selection);
}

QDialog* show_path_dialog(const QString& message, const QString& path, QWidget* parent) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName("path_dialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QCoreApplication::translate("MainWindow", "appname"));
  dialog->setWindowModality(Qt::ApplicationModal);

  auto* layout = new QVBoxLayout(dialog);
  auto* text = new QLabel(message, dialog);
  text->setObjectName("path_message");
  text->setWordWrap(true);
  text->setTextFormat(Qt::PlainText);
  layout->addWidget(text);

  auto* field = new QLineEdit(path, dialog);
  field->setObjectName("path_field");
  field->setReadOnly(true);
  field->setAccessibleName(QCoreApplication::translate("OpenFolder", "path_field_name"));
  field->setAccessibleDescription(QCoreApplication::translate("OpenFolder", "path_field_description"));
  // Fits the first 80 characters: a path of 30 gets its full width, one of 200 the width of its
  // first 80, and the rest is reached by moving in the field.
  field->setMinimumWidth(field->fontMetrics().horizontalAdvance(path.left(80)) + 16);
  text->setBuddy(field);
  layout->addWidget(field);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
  QPushButton* copy =
      buttons->addButton(QCoreApplication::translate("OpenFolder", "copy_path"), QDialogButtonBox::ActionRole);
  copy->setObjectName("copy_path");
  copy->setAccessibleDescription(QCoreApplication::translate("OpenFolder", "copy_path_description"));
  buttons->button(QDialogButtonBox::Close)
      ->setAccessibleDescription(QCoreApplication::translate("OpenFolder", "close_description"));
  // `field` is the context object, so the connection ends with it and the lambda cannot run on a
  // field that is gone.
  QObject::connect(copy, &QPushButton::clicked, field, [field] {
    copy_path(field->text());
    field->selectAll();
    field->setFocus();
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
  layout->addWidget(buttons);

  dialog->show();
  field->selectAll();
  field->setFocus();
  return dialog;
}

bool open_folder(const QString& path, QWidget* parent) {
  // A relative path is taken from the program's current directory; the dialog then shows the full
  // path too.
  const QString absolute = QDir(path).absolutePath();
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(absolute))) return true;
  show_path_dialog(QCoreApplication::translate("OpenFolder", "open_folder_failed"), absolute, parent);
  return false;
}

bool open_file(const QString& path, QWidget* parent) {
  const QString absolute = QFileInfo(path).absoluteFilePath();
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(absolute))) return true;
  show_path_dialog(QCoreApplication::translate("OpenFolder", "open_file_failed"), absolute, parent);
  return false;
}

}  // namespace tavri::app
