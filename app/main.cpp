#include <QApplication>
#include <QIcon>

#include "app/desktop_helpers.h"
#include "app/mainwindow.h"
#include "app/translation.h"
#include "public/tge_socket.h"
#include "thumbs/ffh.h"

int main(int argc, char* argv[]) {
  tge_sock_init();
  ffh_init();

  QApplication app(argc, argv);
  QCoreApplication::setApplicationName("tavri-assistant");
  QGuiApplication::setDesktopFileName("tavri-assistant");
  app_init_resources();
  QApplication::setWindowIcon(QIcon(":/res/image/Icon-512.png"));
  QApplication::setFont(global_font());
  install_translation(app);

  int result = 0;
  {
    MainWindow window;
    window.show();
    result = app.exec();
  }
  return result;
}
