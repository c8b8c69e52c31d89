#pragma once
// The "Second copy" group of the settings panel: where the copy goes (a
// folder chosen with a folder dialog, or REMOTE:PATH with REMOTE one of the
// user's rclone remotes, offered from `rclone listremotes`), an optional
// bandwidth limit, the last copy and the last check, and "Copy now". Says
// "rclone is not installed" when it is missing. The setting is checked and
// saved by host::SecondCopy::configure, as tavri-server --copy-to does.
// User-interface thread only.

#include <QGroupBox>
#include <QString>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tavri::host {
class Config;
class SecondCopy;
}  // namespace tavri::host

namespace tavri::app {

class SecondCopyGroup : public QGroupBox {
  Q_OBJECT
 public:
  // `copy` and `config` are not owned and must outlive the group.
  SecondCopyGroup(host::SecondCopy& copy, host::Config& config, QWidget* parent = nullptr);

  // Checks and saves DEST and the limit as typed; a copy starts when a DEST
  // is set. True on success; a refusal is shown in a message box (and returned
  // in *error when given, without the box).
  bool apply(const QString& dest, const QString& bwlimit, QString* error = nullptr);
  // Reads the user's rclone remotes again (runs rclone listremotes).
  void reloadRemotes();

  QComboBox* destination() const { return dest_; }
  QLineEdit* limit() const { return limit_; }
  QPushButton* copyNow() const { return copy_now_; }
  QLabel* lastCopy() const { return last_copy_; }
  QLabel* lastCheck() const { return last_check_; }
  QLabel* notInstalled() const { return missing_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  void chooseFolder();

  host::SecondCopy& copy_;
  host::Config& config_;
  QComboBox* dest_;
  QPushButton* folder_;
  QLineEdit* limit_;
  QPushButton* save_;
  QPushButton* copy_now_;
  QLabel* last_copy_;
  QLabel* last_check_;
  QLabel* missing_;
  bool remotes_loaded_ = false;
  QString shown_dest_;  // the configured DEST and limit when last shown
  QString shown_limit_;
};

}  // namespace tavri::app
