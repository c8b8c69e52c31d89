/*
 * Draws tabs as flat blocks of one fixed size. Painting a tab enters through the base style, which
 * calls back here for the label, where block, text and focus frame are laid over each other in
 * that order. No state is kept between calls; colours and frame follow from the option's state
 * flags.
 */
#include "app/custom_tab_style.h"

#include <QPainter>
#include <QStyleOptionTab>

namespace tavri::app {

void CustomTabStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                 const QWidget* widget) const {
  if (element == CE_TabBarTab) {
    QProxyStyle::drawControl(element, option, painter, widget);
    return;
  }
  if (element != CE_TabBarTabLabel) return;
  const auto* tab = qstyleoption_cast<const QStyleOptionTab*>(option);
  if (tab == nullptr) return;

  painter->save();
  const QColor fill = (tab->state & State_Selected) ? QColor("#FFFFFF") : QColor("#EEEEEE");
  // drawRect also outlines with the pen, so the pen takes the fill's colour to avoid a visible
  // border.
  painter->setPen(fill);
  painter->setBrush(QBrush(fill, Qt::SolidPattern));
  painter->drawRect(tab->rect);
  painter->restore();

  painter->setPen(QColor("#5D5D5D"));
  painter->drawText(tab->rect, Qt::AlignCenter, tab->text);

  // The keyboard's place: a dotted frame inside the current tab while the
  // tab bar has the focus.
  if (tab->state & State_HasFocus) {
    painter->save();
    painter->setPen(QPen(QColor("#5D5D5D"), 1, Qt::DotLine));
    painter->setBrush(Qt::NoBrush);
    // The outline reaches one pixel past the rectangle's size, hence 5 against 4: a 100 x 44 tab
    // keeps 4 free pixels on every side.
    painter->drawRect(tab->rect.adjusted(4, 4, -5, -5));
    painter->restore();
  }
}

QSize CustomTabStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contentsSize,
                                       const QWidget* widget) const {
  QSize size = QProxyStyle::sizeFromContents(type, option, contentsSize, widget);
  if (type == CT_TabBarTab) return QSize(100, 44);
  return size;
}

}  // namespace tavri::app
