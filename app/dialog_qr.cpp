#include "app/dialog_qr.h"

#include <qrencode.h>

#include <QDebug>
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

DialogQR::DialogQR(QWidget* parent) : QDialog(parent), ui(new Ui::DialogQR) {
  ui->setupUi(this);
  set_qdialog_win_style(this);
  setWindowTitle(tr("main_tab_qr"));
  setStyleSheet("background-color:#FFF");

  const std::string addr = Server::I()->LocalAddr();
  const std::string payload = pairing_payload(addr, Server::I()->GetConnectToken());
  qDebug() << "qr" << QString::fromStdString(addr);
  qr_to_label(ui->label_qr, payload.c_str());

  ui->label_qr->move((width() - ui->label_qr->width()) / 2, (ui->label_local_ip->y() - ui->label_qr->height()) / 2);
  ui->label_local_ip->setText(QString::fromStdString(addr));
  ui->label_scan->setText(QWidget::tr("form_upload_use_tavri_scan"));
}

DialogQR::~DialogQR() { delete ui; }
