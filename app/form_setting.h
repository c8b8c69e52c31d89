#pragma once
// The settings panel: one button that opens the data folder under the album
// root in the file manager. The album-root label, field and folder button are
// built but hidden, so the root cannot be changed from the window.
// User-interface thread only.

#include <QWidget>

namespace Ui {
class FormSetting;
}

class FormSetting : public QWidget {
  Q_OBJECT
 public:
  explicit FormSetting(QWidget* parent = nullptr);
  ~FormSetting() override;

 private:
  // Connected by member pointer (plain members, so that uic's
  // connectSlotsByName does not warn about their "on_" names).
  // Opens <album root>/kelpbox_data (root read at the click) as a local URL.
  void on_open();
  // Asks for a folder and hands it to Server::SetRootDir (only reachable while
  // the hidden folder button is shown).
  void on_btn_set_path();
  void on_save_path_edited(const QString& text);

  Ui::FormSetting* ui;
};
