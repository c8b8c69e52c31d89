/*
 * Draws label text with each line shortened to fit. paintEvent() replaces QLabel's own drawing and
 * cuts the lines afresh at every paint, so a resize needs no further step; isElided() measures
 * with the same font and width.
 */
#include "app/elided_label.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace tavri::app {

// Plain text keeps markup from being interpreted, so what is measured is what is drawn.
ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

QSize ElidedLabel::minimumSizeHint() const {
  QSize s = QLabel::minimumSizeHint();
  s.setWidth(0);
  return s;
}

bool ElidedLabel::isElided() const {
  const QFontMetrics fm(font());
  const int width = contentsRect().width();
  for (const QString& line : text().split('\n'))
    if (fm.horizontalAdvance(line) > width) return true;
  return false;
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QStyleOption opt;
  opt.initFrom(this);
  // Draws the style sheet's background and border, which a replaced paintEvent() has to do itself.
  style()->drawPrimitive(QStyle::PE_Widget, &opt, &p, this);
  const QRect area = contentsRect();
  const QFontMetrics fm(font());
  const QStringList lines = text().split('\n');
  QStringList shown;
  for (const QString& line : lines) shown << fm.elidedText(line, Qt::ElideRight, area.width());
  style()->drawItemText(&p, area, static_cast<int>(alignment()), palette(), isEnabled(), shown.join('\n'),
                        foregroundRole());
}

}  // namespace tavri::app
