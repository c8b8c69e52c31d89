#pragma once
// The history of backups: the last backups of every user as the catalogue
// keeps them (when, files, photos and videos, size, failures), newest first
// whoever sent them, each under its phone's label as the phones dialog shows
// it (host::user_label; the user name, in the tooltip, when it differs).
// User-interface thread only.

#include <QDialog>

class QLabel;
class QTreeWidget;

namespace tavri::host {
class CatalogueService;
}

namespace tavri::app {

class HistoryDialog : public QDialog {
  Q_OBJECT
 public:
  // Backups shown per user, at most.
  static constexpr int kPerUser = 10;

  // The history of `catalogue`'s open catalogue; `catalogue` outlives the
  // dialog.
  explicit HistoryDialog(host::CatalogueService& catalogue, QWidget* parent = nullptr);

  // Reads the history from the open catalogue, and the labels from
  // phones.json, again.
  void reload();

 private:
  host::CatalogueService& catalogue_;
  QTreeWidget* list_;
  QLabel* empty_;
};

}  // namespace tavri::app
