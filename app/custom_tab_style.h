#pragma once
// Paints the main window's tab column: every tab 100 x 44 whatever its text, the
// selected tab a solid white block, the others #EEEEEE, text #5D5D5D centred.
// Install it on a tab bar only. Qt takes no ownership of a style set on a
// widget: the style must outlive the tab bar.

#include <QProxyStyle>

namespace tavri::app {

class CustomTabStyle : public QProxyStyle {
 public:
  // Wraps the application's current style.
  CustomTabStyle() = default;

  // CE_TabBarTab goes to the base style, which asks this style for the shape
  // (nothing drawn) and the label (solid block and centred text). Every other
  // element draws nothing.
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  // 100 x 44 for CT_TabBarTab, the base style's answer for everything else.
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contentsSize,
                         const QWidget* widget = nullptr) const override;
};

}  // namespace tavri::app
