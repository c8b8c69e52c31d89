/*
 * Turns an address and a token into a QR code on screen and keeps it current. A source function
 * supplies the values; a one-second timer calls refresh(), which builds the payload and goes on to
 * draw() only when it differs from the last one. draw() switches between the code and the
 * no-network text, and drawCode() picks a scale and paints the payload kept in shown_. Resizing
 * goes straight to drawCode(), without asking the source again.
 */
#include "app/pairing_dialog.h"

#include <qrencode.h>

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QResizeEvent>
#include <QTimer>

#include "app/desktop_helpers.h"
#include "app/qr_image.h"
#include "base/bounded_copy.h"
#include "base/log.h"
#include "host/session.h"
#include "ui_pairing_dialog.h"

namespace tavri::app {

QImage qr_picture(const char* text, int scale) {
  QrImage* qr = make_qr_image(text, QR_ECLEVEL_H, QR_MODE_8, scale);
  if (qr == nullptr) return QImage();
  const int size = qr->size;
  QImage image(size, size, QImage::Format_RGB888);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      image.setPixel(x, y, qr_pixel(qr, x, y) ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    }
  }
  free_qr_image(qr);
  return image;
}

PairingValues server_pairing_values(host::Session& session) {
  return PairingValues{session.local_ip(), session.port(), session.token().get()};
}

bool new_phone_source(host::Session& session, std::function<PairingValues()>* source) {
  host::Phone phone;
  if (host::add_phone(host::phones_path(), std::string(), session.token().get(), &phone) != 0) return false;
  if (session.started()) session.phones().reload();
  // The lambda holds its own copy of the code, as `phone` ends with this function, and a plain
  // pointer to the session, whose address and port it reads when called.
  const std::string code = phone.code;
  host::Session* s = &session;
  *source = [s, code] { return PairingValues{s->local_ip(), s->port(), code}; };
  return true;
}

QString no_network_text() { return QCoreApplication::translate("NetworkStatus", "no_network"); }

PairingDialog::PairingDialog(host::Session& session, QWidget* parent)
    : PairingDialog([&session] { return server_pairing_values(session); }, parent) {}

PairingDialog::PairingDialog(std::function<PairingValues()> source, QWidget* parent)
    : QDialog(parent), ui(new Ui::PairingDialog), source_(std::move(source)) {
  ui->setupUi(this);
  style_dialog(this);
  setWindowTitle(tr("main_tab_qr"));
  setStyleSheet("background-color:#FFF");

  no_network_ = ui->label_no_network;
  no_network_->setText(no_network_text());
  no_network_->hide();
  ui->label_scan->setText(QWidget::tr("form_upload_use_tavri_scan"));
  ui->label_qr->setAccessibleName(tr("qr_code_name"));
  ui->label_qr->setAccessibleDescription(QWidget::tr("form_upload_use_tavri_scan"));
  ui->label_local_ip->setAccessibleDescription(tr("qr_address_description"));

  refresh();

  timer_ = new QTimer(this);
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, &PairingDialog::refresh);
  timer_->start();
}

void PairingDialog::refresh() {
  const PairingValues values = source_ ? source_() : PairingValues();
  const std::string addr = values.ip + ":" + std::to_string(values.port);
  const std::string payload = values.ip.empty() ? std::string() : host::pairing_payload(addr, values.token);
  // An empty payload equals the initial shown_, so without drawn_ a first call with no network
  // would return here and the no-network text would stay hidden.
  if (drawn_ && payload == shown_) return;
  drawn_ = true;
  shown_ = payload;
  draw(values);
}

void PairingDialog::draw(const PairingValues& values) {
  const bool network = !values.ip.empty();
  ui->label_qr->setVisible(network);
  ui->label_local_ip->setVisible(network);
  ui->label_scan->setVisible(network);
  no_network_->setVisible(!network);
  if (!network) {
    base::log::debug("qr: no network");
    return;
  }
  const std::string addr = values.ip + ":" + std::to_string(values.port);
  base::log::debug("qr \"%s\"", addr.c_str());
  // The payload changed, so the picture must too: a zero scale_ keeps drawCode() from returning
  // early when the new code suits the same scale as the old.
  scale_ = 0;
  drawCode();
  ui->label_local_ip->setText(QString::fromStdString(addr));
  ui->label_local_ip->setAccessibleName(QString::fromStdString(addr));
}

int PairingDialog::codeScale() const { return scale_; }

void PairingDialog::drawCode() {
  if (shown_.empty()) return;
  // Made once at one pixel per module just to learn the symbol's width in modules, which grows
  // with the payload.
  QrImage* probe = make_qr_image(shown_.c_str(), QR_ECLEVEL_H, QR_MODE_8, 1);
  if (probe == nullptr) return;
  const int modules = probe->size;
  free_qr_image(probe);
  // At the first size (300 x 300) the code is drawn 3 pixels per module; it
  // grows with the dialog in whole pixels per module (so it stays pure black
  // and white), as long as it fits the space above the address.
  const int side = qMin(width(), height());
  const int room = qMin(ui->label_qr->width(), ui->label_qr->height());
  // A side of 300 pixels gives 3, 450 gives 4 and 600 gives 6; with 41 modules and a room of 210
  // the 6 falls to 5 (205 pixels). It does not fall below 3, even where the label is smaller.
  int scale = qMax(3, side * 3 / 300);
  while (scale > 3 && scale * modules > room) --scale;
  if (scale == scale_) return;
  const QImage image = qr_picture(shown_.c_str(), scale);
  if (image.isNull()) return;
  scale_ = scale;
  ui->label_qr->setPixmap(QPixmap::fromImage(image));
}

void PairingDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  if (ui->label_qr->isVisible() || !shown_.empty()) drawCode();
}

// The widgets setupUi() made are children of the dialog and go with it; ui itself has no parent.
PairingDialog::~PairingDialog() { delete ui; }

}  // namespace tavri::app
