/*
 * Lets the user set the destination and bandwidth limit of the second copy, and shows how the last
 * copy and check went. Save and the folder dialog both go through apply, which has the setting
 * checked and stored, then asks for a run. The copy object reports back through statusChanged, and
 * refresh redraws labels, button and fields from the configuration and the current status. The
 * remotes are listed when the group is first shown, not when it is built.
 */
#include "app/second_copy_group.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

#include "app/second_copy_status.h"
#include "host/config.h"
#include "host/second_copy.h"

namespace tavri::app {

namespace {

QString when_text(const QDateTime& when) { return QLocale().toString(when, QLocale::ShortFormat); }

}  // namespace

SecondCopyGroup::SecondCopyGroup(host::SecondCopy& copy, host::Config& config, QWidget* parent)
    : QGroupBox(parent), copy_(copy), config_(config) {
  setObjectName("second_copy_group");
  setTitle(tr("copy_group_title"));
  dest_ = new QComboBox(this);
  dest_->setObjectName("copy_dest");
  dest_->setEditable(true);
  // Enter in the field must not add the typed text to the list, which holds only the remotes found
  // by reloadRemotes.
  dest_->setInsertPolicy(QComboBox::NoInsert);
  // Sized for 16 characters rather than for the longest entry, so a long remote name does not
  // widen the panel.
  dest_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  dest_->setMinimumContentsLength(16);
  dest_->lineEdit()->setPlaceholderText(tr("copy_dest_placeholder"));
  dest_->setToolTip(tr("copy_dest_tip"));
  dest_->setAccessibleName(tr("copy_dest_name"));
  dest_->lineEdit()->setAccessibleName(tr("copy_dest_name"));
  dest_->lineEdit()->setAccessibleDescription(tr("copy_dest_tip"));
  dest_->view()->setAccessibleName(tr("copy_dest_list_name"));
  dest_->view()->setAccessibleDescription(tr("copy_dest_list_description"));
  folder_ = new QPushButton(tr("copy_choose_folder"), this);
  folder_->setObjectName("copy_choose_folder");
  // Without this, Enter pressed elsewhere in a surrounding dialog could click the button; the
  // other two buttons are set the same way.
  folder_->setAutoDefault(false);
  folder_->setAccessibleDescription(tr("copy_choose_folder_description"));
  limit_ = new QLineEdit(this);
  limit_->setObjectName("copy_limit");
  limit_->setPlaceholderText(tr("copy_limit_placeholder"));
  limit_->setToolTip(tr("copy_limit_tip"));
  limit_->setAccessibleName(tr("copy_limit_name"));
  limit_->setMaximumWidth(90);
  save_ = new QPushButton(tr("copy_save"), this);
  save_->setObjectName("copy_save");
  save_->setAutoDefault(false);
  save_->setAccessibleDescription(tr("copy_save_description"));
  copy_now_ = new QPushButton(tr("copy_now"), this);
  copy_now_->setObjectName("copy_now");
  copy_now_->setAutoDefault(false);
  copy_now_->setAccessibleDescription(tr("copy_now_description"));
  last_copy_ = new QLabel(this);
  last_copy_->setObjectName("copy_last_copy");
  last_check_ = new QLabel(this);
  last_check_->setObjectName("copy_last_check");
  missing_ = new QLabel(SecondCopyStatus::reason(host::CopyFailure::kNotInstalled, QString()), this);
  missing_->setObjectName("copy_not_installed");
  missing_->setStyleSheet("color:#C62828;");
  // Stays hidden until reloadRemotes or a refused setting finds that the program is not installed.
  missing_->hide();

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(8, 4, 8, 4);
  grid->setVerticalSpacing(2);
  grid->addWidget(dest_, 0, 0);
  grid->addWidget(folder_, 0, 1);
  grid->addWidget(limit_, 0, 2);
  grid->addWidget(save_, 0, 3);
  grid->addWidget(last_copy_, 1, 0);
  grid->addWidget(last_check_, 1, 1, 1, 2);
  grid->addWidget(copy_now_, 1, 3);
  grid->addWidget(missing_, 2, 0, 1, 4);
  grid->setColumnStretch(0, 1);

  dest_->setEditText(QString::fromStdString(config_.copy_to()));
  limit_->setText(QString::fromStdString(config_.copy_bwlimit()));
  connect(folder_, &QPushButton::clicked, this, &SecondCopyGroup::chooseFolder);
  connect(save_, &QPushButton::clicked, this,
          [this] { apply(dest_->currentText().trimmed(), limit_->text().trimmed()); });
  // Goes straight to the copy object with the stored setting; text typed but not saved has no
  // effect on this run.
  connect(copy_now_, &QPushButton::clicked, &copy_, &host::SecondCopy::requestRun);
  connect(&copy_, &host::SecondCopy::statusChanged, this, &SecondCopyGroup::refresh);
  refresh();
}

// Listing the remotes runs another program, so it waits until the group is really shown. The flag
// keeps later shows from repeating it, even when the first listing found nothing.
void SecondCopyGroup::showEvent(QShowEvent* event) {
  QGroupBox::showEvent(event);
  if (!remotes_loaded_) reloadRemotes();
}

void SecondCopyGroup::reloadRemotes() {
  remotes_loaded_ = true;
  bool installed = false;
  const QStringList remotes = host::SecondCopy::list_remotes(&installed);
  // Clearing an editable combo box also empties its text, and the first item added becomes the
  // current one. The text is therefore kept here and put back after the list is filled.
  const QString typed = dest_->currentText();
  dest_->clear();
  for (const QString& r : remotes) dest_->addItem(r);
  dest_->setEditText(typed);
  missing_->setVisible(!installed);
  refresh();
}

void SecondCopyGroup::chooseFolder() {
  const QString now = dest_->currentText();
  // A remote is no local folder the dialog could start in, so the home folder is used instead.
  QFileDialog dialog(this, tr("copy_choose_folder_title"), host::dest_is_remote(now) ? QDir::homePath() : now);
  dialog.setObjectName("copy_folder_dialog");
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  // The chosen folder is applied at once, without a click on Save, together with whatever limit
  // stands in the field.
  dest_->setEditText(QDir::cleanPath(dialog.selectedFiles().first()));
  apply(dest_->currentText(), limit_->text().trimmed());
}

// On refusal the fields keep what was typed, so it can be corrected. A caller that passes `error`
// gets the reason there and no modal box opens.
bool SecondCopyGroup::apply(const QString& dest, const QString& bwlimit, QString* error) {
  QString why;
  if (host::SecondCopy::configure(config_, dest, bwlimit, &why) != 0) {
    if (error != nullptr) {
      *error = why;
    } else {
      QMessageBox::warning(this, QCoreApplication::translate("MainWindow", "appname"),
                           tr("copy_setting_refused").arg(dest, why));
    }
    // The reason arrives only as text, so it is compared with the text of that one failure to
    // decide whether the red line is shown.
    if (why == host::copy_failure_text(host::CopyFailure::kNotInstalled)) missing_->show();
    return false;
  }
  // The fields take what the configuration now holds, not the arguments.
  dest_->setEditText(QString::fromStdString(config_.copy_to()));
  limit_->setText(QString::fromStdString(config_.copy_bwlimit()));
  if (copy_.configured()) copy_.requestRun();
  refresh();
  return true;
}

void SecondCopyGroup::refresh() {
  // A setting changed by another program (a one-shot tavri-server --copy-to)
  // replaces what is shown; what the person is typing stays otherwise.
  const QString dest = QString::fromStdString(config_.copy_to());
  const QString limit = QString::fromStdString(config_.copy_bwlimit());
  // Compares with the value last shown, not with the field. If "/a" was shown and "/b" is being
  // typed, a refresh with "/a" still configured leaves "/b" alone; once "/c" is configured, the
  // field changes to "/c".
  if (dest != shown_dest_) dest_->setEditText(dest);
  if (limit != shown_limit_) limit_->setText(limit);
  shown_dest_ = dest;
  shown_limit_ = limit;
  const host::CopyStatus& st = copy_.status();
  const bool set = !config_.copy_to().empty();
  // Off while a copy or check runs, and when no destination is stored.
  copy_now_->setEnabled(set && st.phase == host::CopyStatus::Phase::kIdle);
  last_copy_->setText(!st.last_copy.isValid() ? tr("copy_last_copy_never")
                      : st.copy_ok            ? tr("copy_last_copy").arg(when_text(st.last_copy))
                                              : tr("copy_last_copy_failed").arg(when_text(st.last_copy)));
  last_check_->setText(!st.last_check.isValid() ? tr("copy_last_check_never")
                       : st.verified            ? tr("copy_last_check").arg(when_text(st.last_check))
                                                : tr("copy_last_check_failed").arg(when_text(st.last_check)));
  const QString state = SecondCopyStatus::line(st);
  // Tooltips guess whether text is HTML, so a path containing "<" is escaped to appear as written.
  last_copy_->setToolTip(state.toHtmlEscaped());
  last_check_->setToolTip(state.toHtmlEscaped());
}

}  // namespace tavri::app
