#pragma once
// The settings panel: the album folder's full path with "Change…" (the same
// root change as tavri-server --root), the free space on its disk, the button
// that opens the data folder under the album root, "New pairing code",
// "Phones…" (the phones dialog) and "Start at login", laid out top to bottom
// by layouts (any size from the window's smallest up; a scroll bar when the
// groups below do not fit), with room below for groups of their own
// (addGroup). User-interface thread only.

#include <QPointer>
#include <QString>
#include <QWidget>

namespace Ui {
class SettingsPanel;
}

namespace tavri::host {
class Session;
}

namespace tavri::app {

class PhoneListDialog;

class SettingsPanel : public QWidget {
  Q_OBJECT
 public:
  // The settings of `session`, which outlives the panel.
  explicit SettingsPanel(host::Session& session, QWidget* parent = nullptr);
  ~SettingsPanel() override;

  // Shows the album root and the free space on its disk again.
  void refresh();
  // Changes the album root to `path` (Session::change_root) and tells the
  // user where older albums stay. True on success; a refusal is shown.
  bool changeRoot(const QString& path);
  // Draws a new pairing code without asking (the button asks first).
  bool resetPairing();
  // Opens the phones dialog, or raises the one already open.
  PhoneListDialog* openPhones();
  // Adds `group` (a settings group of its own, such as a QGroupBox) below
  // the others, in the order added; the panel takes ownership.
  void addGroup(QWidget* group);

 signals:
  void rootChanged(const QString& root);
  void pairingReset();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Connected by member pointer (plain members, so that uic's
  // connectSlotsByName does not warn about their "on_" names).
  // Opens <album root>/kelpbox_data (root read at the click).
  void on_open();
  // Asks for a folder and hands it to changeRoot.
  void on_btn_set_path();
  void on_new_pairing();
  void on_autostart_toggled(bool on);

  host::Session& session_;
  Ui::SettingsPanel* ui;
  QString old_root_;
  QPointer<PhoneListDialog> phones_;
};

}  // namespace tavri::app
