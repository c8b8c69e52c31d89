#pragma once
// The pairing dialog: the QR code the phone app scans, carrying
// "tv://<ip>:<port>,token:<token>", the address as text and a hint.
// It follows the pairing values while open: about once a second it reads them
// again and redraws when the address or the token changed; while this
// computer has no address it shows the no-network text instead of a code.
// User-interface thread only.

#include <QDialog>

#include <functional>
#include <string>

class QImage;
class QLabel;
class QTimer;

namespace tavri::host {
class Session;
}

namespace Ui {
class PairingDialog;
}

namespace tavri::app {

// The address "IP:PORT" (IP empty while there is no network) and the token
// a pairing dialog shows.
struct PairingValues {
  std::string ip;
  int port = 0;
  std::string token;
};

class PairingDialog : public QDialog {
  Q_OBJECT
 public:
  // The values of `session` (server_pairing_values), which outlives the
  // dialog.
  explicit PairingDialog(host::Session& session, QWidget* parent = nullptr);
  // The values `source` gives (for example those of a tavri-server service).
  PairingDialog(std::function<PairingValues()> source, QWidget* parent = nullptr);
  ~PairingDialog() override;

  // Reads the values again and redraws when they changed.
  void refresh();
  // The payload the code shows now, empty while there is no network.
  const std::string& payload() const { return shown_; }
  // The text that shows the missing network (hidden while a code is shown).
  QLabel* noNetworkLabel() const { return no_network_; }
  // Pixels per module of the code drawn now (0 while none is).
  int codeScale() const;

 protected:
  // Draws the code again at the scale that suits the new size.
  void resizeEvent(QResizeEvent* event) override;

 private:
  void draw(const PairingValues& values);
  void drawCode();

  Ui::PairingDialog* ui;
  std::function<PairingValues()> source_;
  QLabel* no_network_ = nullptr;
  QTimer* timer_ = nullptr;
  std::string shown_;  // the payload drawn, "" when none
  bool drawn_ = false;
  int scale_ = 0;
};

// The values of `session`: its current local address, port and token.
PairingValues server_pairing_values(host::Session& session);
// Draws a code of its own for one new phone (host::add_phone, as tavri-server
// --add-phone does) and has the running session take it up at once. *source
// then gives the session's address and port as they are at each call, with
// that code; `session` outlives *source. False (nothing added) when
// phones.json cannot be changed.
bool new_phone_source(host::Session& session, std::function<PairingValues()>* source);
// The no-network text shown by the pairing dialog and the Photos tab.
QString no_network_text();

// The QR code of `text` (level H, 8-bit mode, no quiet zone, pure black on
// white) at `scale` pixels per module; null when no symbol could be made.
QImage qr_picture(const char* text, int scale);

}  // namespace tavri::app
