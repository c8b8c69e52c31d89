#pragma once
// The phones dialog of the settings panel: one row per phone with a code of
// its own (label, editable; user key; paired on; last seen, time and address;
// files and bytes received; "own code") with a "Forget" button that ends its
// code at once, one row per user key that signed in with the shared code, and
// below them what the shared code opens, with the switch that turns it off
// and on. Codes are never shown here. It reads the list again about once a
// second while open. User-interface thread only.

#include <QDialog>

#include <cstdint>
#include <string>

class QCheckBox;
class QLabel;
class QTableWidget;
class QTableWidgetItem;
class QTimer;

namespace tavri::host {
class Session;
}

namespace tavri::app {

class PhoneListDialog : public QDialog {
  Q_OBJECT
 public:
  // The phones of `session`, which outlives the dialog.
  explicit PhoneListDialog(host::Session& session, QWidget* parent = nullptr);

  // Reads the list again and redraws it when it changed (not while a label
  // is being edited).
  void refresh();
  // Ends the code of the phone `id` (the row's "Forget"); the running server
  // closes its connections at once. False when phones.json cannot be changed.
  bool forget(uint64_t id);

  QTableWidget* table() const { return table_; }
  QLabel* sharedText() const { return shared_text_; }
  QCheckBox* sharedSwitch() const { return shared_switch_; }

 private:
  void on_item_changed(QTableWidgetItem* item);
  void on_shared_toggled(bool on);
  // Has the running server read phones.json again, so that a change made here
  // takes effect now rather than at its next look at the file.
  void server_take_up();

  host::Session& session_;
  QTableWidget* table_ = nullptr;
  QLabel* shared_text_ = nullptr;
  QCheckBox* shared_switch_ = nullptr;
  QTimer* timer_ = nullptr;
  std::string drawn_;  // what the rows show, to redraw only on a change
};

}  // namespace tavri::app
