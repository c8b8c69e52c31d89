#pragma once
// A plain-text label that draws each line of its text cut to its width with
// "…" instead of clipping it; text() stays the whole text. Whoever sets the
// text sets the tool tip that shows it whole. User-interface thread only.

#include <QLabel>

namespace tavri::app {

class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  // A label that can shrink to nothing horizontally: its text is elided.
  QSize minimumSizeHint() const override;
  // True when the text, as drawn at the current width, is cut.
  bool isElided() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace tavri::app
