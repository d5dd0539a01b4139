/*
 * Strokes a dashed rounded frame from three stored inputs: radius, active flag and outline colour.
 * A setter ignores an unchanged value, otherwise stores it, emits its signal and, where the
 * visible stroke depends on it, calls update(), after which Qt Quick schedules paint().
 */
#include "dash_painter.h"

#include "brand.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace kavro::ui {

DashPainter::DashPainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void DashPainter::setRadius(qreal radius) {
  if (qFuzzyCompare(radius, _radius)) return;
  _radius = radius;
  emit radiusChanged();
  update();
}

void DashPainter::setActive(bool active) {
  if (active == _active) return;
  _active = active;
  emit activeChanged();
  update();
}

void DashPainter::setOutlineColor(const QColor& color) {
  if (color == _outline) return;
  _outline = color;
  emit outlineColorChanged();
  // The idle stroke is the only one in this colour.
  if (!_active) update();
}

void DashPainter::paint(QPainter* painter) {
  // The stroke is centred on the path, so the 2 px active pen reaches 1 px outwards; without this
  // inset the item's edge would cut it.
  const QRectF outline = QRectF(0, 0, width(), height()).adjusted(1, 1, -1, -1);
  if (outline.isEmpty()) return;
  QPainterPath path;
  path.addRoundedRect(outline, _radius, _radius);

  // Dividing the dash lengths by this width keeps them equal in both states: at 2.0 the pattern is
  // {3.5, 3}, and 3.5 × 2 = 7 px.
  const qreal w = _active ? 2.0 : 1.5;
  QPen pen;
  pen.setWidthF(w);
  pen.setCapStyle(Qt::RoundCap);
  // Qt measures dash patterns in pen widths.
  pen.setDashPattern({7.0 / w, 6.0 / w});
  if (_active) {
    QLinearGradient gradient(outline.left(), 0, outline.right(), 0);
    gradient.setColorAt(0, Brand::gradientBlue());
    gradient.setColorAt(0.5, Brand::gradientViolet());
    gradient.setColorAt(1, Brand::gradientPurple());
    pen.setBrush(gradient);
  } else {
    pen.setColor(_outline);
  }
  painter->setRenderHint(QPainter::Antialiasing);
  painter->strokePath(path, pen);
  ++_paints;
}

}  // namespace kavro::ui
