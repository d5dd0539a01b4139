#pragma once
// The painter of DashedBorder, the dashed rounded frame of the drop zone: 7 px dashes
// every 13 px along the item's rectangle inset by 1 px. Idle: 1.5 px in the outline colour; active: 2 px painted with
// the brand gradient across the whole rectangle. It repaints only when one of its inputs
// (or its size) changes, never on a rebuild of what surrounds it.

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace kavro::ui {

class DashPainter : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(QColor outlineColor READ outlineColor WRITE setOutlineColor NOTIFY outlineColorChanged)
  // How many times it has painted, for the checks that it repaints only when it must.
  Q_PROPERTY(int paints READ paints)

 public:
  explicit DashPainter(QQuickItem* parent = nullptr);

  void paint(QPainter* painter) override;

  qreal radius() const { return _radius; }
  void setRadius(qreal radius);
  bool active() const { return _active; }
  void setActive(bool active);
  QColor outlineColor() const { return _outline; }
  void setOutlineColor(const QColor& color);
  int paints() const { return _paints; }

 signals:
  void radiusChanged();
  void activeChanged();
  void outlineColorChanged();

 private:
  qreal _radius = 18;
  bool _active = false;
  QColor _outline;
  int _paints = 0;
};

}  // namespace kavro::ui
