#pragma once
// A soft shadow of a rounded rectangle (or circle): the shape filled with the colour and
// blurred, drawn by a painted item so it shows under the software renderer too (the
// graphical effects draw nothing there). The item covers the shadow's whole extent: place
// it with `shape`, the rectangle of the casting shape in this item's parent, and it sizes
// itself around it, offset down by offsetY.

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace kavro::ui {

class SoftShadow : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(qreal cornerRadius READ cornerRadius WRITE setCornerRadius NOTIFY changed)
  Q_PROPERTY(qreal blur READ blur WRITE setBlur NOTIFY changed)

 public:
  explicit SoftShadow(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

  QColor color() const { return _color; }
  void setColor(const QColor& c);
  qreal cornerRadius() const { return _radius; }
  void setCornerRadius(qreal r);
  qreal blur() const { return _blur; }
  void setBlur(qreal b);

 signals:
  void changed();

 private:
  void _invalidate();
  QColor _color;
  qreal _radius = 0;
  qreal _blur = 0;
  QImage _cache;  // the blurred shape in white; tinted when painted
};

}  // namespace kavro::ui
