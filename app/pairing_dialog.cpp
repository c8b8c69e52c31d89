#include "app/pairing_dialog.h"

#include <qrencode.h>

#include <QCoreApplication>
#include <QDebug>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTimer>

#include "app/desktop_helpers.h"
#include "app/qr_image.h"
#include "base/bounded_copy.h"
#include "host/server.h"
#include "ui_pairing_dialog.h"

namespace tavri::app {

int qr_to_label(QLabel* label, const char* text) {
  if (label == nullptr) return 0;
  QrImage* qr = make_qr_image(text, QR_ECLEVEL_H, QR_MODE_8, 3);
  if (qr == nullptr) return 0;
  const int size = qr->size;
  QImage image(size, size, QImage::Format_RGB888);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      image.setPixel(x, y, qr_pixel(qr, x, y) ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    }
  }
  label->setFixedSize(size, size);
  label->setPixmap(QPixmap::fromImage(image));
  label->setAlignment(Qt::AlignCenter);
  free_qr_image(qr);
  return size;
}

PairingValues server_pairing_values() {
  host::Server* s = host::Server::instance();
  return PairingValues{s->local_ip(), s->port(), s->token()};
}

bool new_phone_source(std::function<PairingValues()>* source) {
  host::Server* s = host::Server::instance();
  host::Phone phone;
  if (host::add_phone(host::phones_path(), std::string(), s->token(), &phone) != 0) return false;
  if (s->started()) s->phones().reload();
  const std::string code = phone.code;
  *source = [code] {
    host::Server* server = host::Server::instance();
    return PairingValues{server->local_ip(), server->port(), code};
  };
  return true;
}

QString no_network_text() { return QCoreApplication::translate("NetworkStatus", "no_network"); }

PairingDialog::PairingDialog(QWidget* parent) : PairingDialog(server_pairing_values, parent) {}

PairingDialog::PairingDialog(std::function<PairingValues()> source, QWidget* parent)
    : QDialog(parent), ui(new Ui::PairingDialog), source_(std::move(source)) {
  ui->setupUi(this);
  style_dialog(this);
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
    qDebug() << "qr: no network";
    return;
  }
  const std::string addr = values.ip + ":" + std::to_string(values.port);
  qDebug() << "qr" << QString::fromStdString(addr);
  qr_to_label(ui->label_qr, shown_.c_str());

  ui->label_qr->move((width() - ui->label_qr->width()) / 2, (ui->label_local_ip->y() - ui->label_qr->height()) / 2);
  ui->label_local_ip->setText(QString::fromStdString(addr));
}

PairingDialog::~PairingDialog() { delete ui; }

}  // namespace tavri::app
