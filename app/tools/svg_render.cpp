// Build-time tool: renders an SVG file into a square PNG.
//   svg_render IN.svg OUT.png SIZE
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
  if (argc != 4) {
    fprintf(stderr, "usage: svg_render IN.svg OUT.png SIZE\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  const int size = atoi(argv[3]);
  // atoi() yields 0 for text without a leading number, so this also catches words. At the limit
  // the image takes 4096 x 4096 x 4 bytes, 64 MiB.
  if (size <= 0 || size > 4096) {
    fprintf(stderr, "svg_render: bad size %s\n", argv[3]);
    return 2;
  }
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid()) {
    fprintf(stderr, "svg_render: cannot read %s\n", argv[1]);
    return 1;
  }
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined pixels; without this, garbage would show wherever the drawing is
  // transparent.
  image.fill(Qt::transparent);
  {
    // Lives in its own block so that painting has ended before the image is saved.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
  }
  if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    fprintf(stderr, "svg_render: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
