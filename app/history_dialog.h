#pragma once
// The history of backups: the last backups of every user as the catalogue
// keeps them (when, files, photos and videos, size, failures), newest first
// per user. User-interface thread only.

#include <QDialog>

class QLabel;
class QTreeWidget;

namespace tavri::app {

class HistoryDialog : public QDialog {
  Q_OBJECT
 public:
  // Backups shown per user.
  static constexpr int kPerUser = 10;

  explicit HistoryDialog(QWidget* parent = nullptr);

  // Reads the history from the current catalogue again.
  void reload();

 private:
  QTreeWidget* list_;
  QLabel* empty_;
};

}  // namespace tavri::app
