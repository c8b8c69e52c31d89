// Build-time tool: renders an SVG file into a square PNG.
//   svg_render IN.svg OUT.png SIZE
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdlib>

#include "base/log.h"

int main(int argc, char* argv[]) {
  if (argc != 4) {
    tavri::base::log::warning("usage: svg_render IN.svg OUT.png SIZE");
    // Status 2 stands for bad arguments, 1 for a file that cannot be read or written.
    return 2;
  }
  QGuiApplication app(argc, argv);
  const int size = atoi(argv[3]);
  // atoi gives 0 for text that is no number, so "abc" is refused here too.
  if (size <= 0 || size > 4096) {
    tavri::base::log::warning("svg_render: bad size %s", argv[3]);
    return 2;
  }
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid()) {
    tavri::base::log::warning("svg_render: cannot read %s", argv[1]);
    return 1;
  }
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels.
  image.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image is saved.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
  }
  if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    tavri::base::log::warning("svg_render: cannot write %s", argv[2]);
    return 1;
  }
  return 0;
}
