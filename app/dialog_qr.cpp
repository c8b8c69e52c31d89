/*
 * Shows the pairing code and keeps it current for as long as the dialog exists. A timer calls
 * refresh() every second, which asks the source function for address, port and token and calls
 * draw() only when the payload made from them has changed. draw() shows either the code with its
 * address or the no-network text. Because the source is passed in, the dialog can show the values
 * of this program's server or of another one.
 */
#include "app/dialog_qr.h"

#include <qrencode.h>

#include <QCoreApplication>
#include <QDebug>
#include <QTimer>
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include "app/desktop_helpers.h"
#include "app/qrhelper.h"
#include "base/bounded_copy.h"
#include "host/server.h"
#include "ui_dialog_qr.h"

int qr_to_label(QLabel* label, const char* text) {
  if (label == nullptr) return 0;
  qrhelper_t* qr = qrhelper_create(text, QR_ECLEVEL_H, QR_MODE_8, 3);
  if (qr == nullptr) return 0;
  // The size already counts pixels, so picture and label match one to one and the code is not
  // blurred by scaling.
  const int size = qr->size;
  QImage image(size, size, QImage::Format_RGB888);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      image.setPixel(x, y, qrhelper_pixel(qr, x, y) ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    }
  }
  label->setFixedSize(size, size);
  label->setPixmap(QPixmap::fromImage(image));
  label->setAlignment(Qt::AlignCenter);
  qrhelper_destroy(qr);
  return size;
}

PairingValues server_pairing_values() {
  Server* s = Server::I();
  return PairingValues{s->LocalIp(), s->Port(), s->GetConnectToken()};
}

QString no_network_text() { return QCoreApplication::translate("NetworkStatus", "no_network"); }

DialogQR::DialogQR(QWidget* parent) : DialogQR(server_pairing_values, parent) {}

DialogQR::DialogQR(std::function<PairingValues()> source, QWidget* parent)
    : QDialog(parent), ui(new Ui::DialogQR), source_(std::move(source)) {
  ui->setupUi(this);
  set_qdialog_win_style(this);
  setWindowTitle(tr("main_tab_qr"));
  setStyleSheet("background-color:#FFF");

  no_network_ = new QLabel(this);
  no_network_->setObjectName("label_no_network");
  no_network_->setGeometry(20, 70, 260, 150);
  no_network_->setWordWrap(true);
  no_network_->setAlignment(Qt::AlignCenter);
  no_network_->setText(no_network_text());
  no_network_->hide();
  ui->label_scan->setText(QWidget::tr("form_upload_use_tavri_scan"));

  // Fills the dialog before it is first shown rather than a second later.
  refresh();

  timer_ = new QTimer(this);
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, &DialogQR::refresh);
  timer_->start();
}

void DialogQR::refresh() {
  // Calling an empty std::function would throw, hence the test.
  const PairingValues values = source_ ? source_() : PairingValues();
  const std::string addr = values.ip + ":" + std::to_string(values.port);
  const std::string payload = values.ip.empty() ? std::string() : pairing_payload(addr, values.token);
  // Without a network the payload is empty, just like the initial shown_; drawn_ makes sure the
  // first pass draws even then.
  if (drawn_ && payload == shown_) return;
  drawn_ = true;
  shown_ = payload;
  draw(values);
}

void DialogQR::draw(const PairingValues& values) {
  const bool network = !values.ip.empty();
  ui->label_qr->setVisible(network);
  ui->label_local_ip->setVisible(network);
  ui->label_scan->setVisible(network);
  no_network_->setVisible(!network);
  if (!network) {
    qDebug() << "qr: no network";
    return;
  }
  const std::string addr = values.ip + ":" + std::to_string(values.port);
  qDebug() << "qr" << QString::fromStdString(addr);
  qr_to_label(ui->label_qr, shown_.c_str());

  // Placed after qr_to_label(), which sets the label's size. The code is centred in the space
  // above the address: with the address at y 300 and a code 240 high, it goes to y 30.
  ui->label_qr->move((width() - ui->label_qr->width()) / 2, (ui->label_local_ip->y() - ui->label_qr->height()) / 2);
  ui->label_local_ip->setText(QString::fromStdString(addr));
}

DialogQR::~DialogQR() { delete ui; }
