#pragma once
// The check of the stored files in the settings panel: a line with the last
// check (when, files read, damaged, removed) or the round under way, and
// below it "Check now" and "History…" (the backup history dialog). It only presents
// host::StoreCheck. User-interface thread only.

#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;

namespace tavri::host {
class CatalogueService;
class StoreCheck;
}  // namespace tavri::host

namespace tavri::app {

class HistoryDialog;

class StoreCheckBox : public QWidget {
  Q_OBJECT
 public:
  // Presents `check`, whose Check now needs `catalogue` open, and the
  // history of `catalogue`; both outlive the box.
  StoreCheckBox(host::StoreCheck& check, host::CatalogueService& catalogue, QWidget* parent = nullptr);

  // Shows StoreCheck's status again.
  void refresh();
  // Opens the history dialog, or raises the one already open.
  HistoryDialog* openHistory();

 private:
  host::StoreCheck& check_;
  host::CatalogueService& catalogue_;
  QLabel* summary_;
  QPushButton* check_now_;
  QPushButton* history_;
  QPointer<HistoryDialog> dialog_;
};

}  // namespace tavri::app
