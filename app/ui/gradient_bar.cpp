/*
 * Paints a rounded track and over it either a fill from the left or a band at a given position,
 * both in the brand gradient. The setters drop unchanged values and otherwise go through
 * _changed(), which notifies the bindings and requests a repaint.
 */
#include "gradient_bar.h"

#include "brand.h"
#include "widgets.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace kavro::ui {

GradientBar::GradientBar(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // filledWidth is derived from the width, so its bindings must hear of a resize too.
  connect(this, &QQuickItem::widthChanged, this, &GradientBar::changed);
}

void GradientBar::_changed() {
  emit changed();
  update();
}

void GradientBar::setTrackColor(const QColor& c) {
  if (c == _track) return;
  _track = c;
  _changed();
}

void GradientBar::setValue(double v) {
  if (v == _value) return;
  _value = v;
  _changed();
}

void GradientBar::setBand(bool b) {
  if (b == _band) return;
  _band = b;
  _changed();
}

void GradientBar::setBandLeft(double x) {
  if (x == _bandLeft) return;
  _bandLeft = x;
  // Without a band the position does not affect the painting, so it is just stored; setBand(true)
  // repaints with the latest one.
  if (_band) _changed();
}

double GradientBar::filledWidth() const { return _band ? 0 : width() * progressFill(_value); }

void GradientBar::paint(QPainter* painter) {
  const QRectF track(0, 0, width(), height());
  if (track.isEmpty()) return;
  painter->setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(track, height() / 2, height() / 2);
  painter->fillPath(shape, _track);
  // The fill below is a plain rectangle; this clip gives it the rounded ends and cuts off a band
  // that reaches past the track.
  painter->setClipPath(shape);

  // With a width of 200 the band is 60 px wide, so a left edge of -30 shows its right half.
  const QRectF fill = _band ? QRectF(_bandLeft, 0, width() * 0.3, height())
                            : QRectF(0, 0, filledWidth(), height());
  if (fill.width() <= 0) return;
  // The gradient spans the filled part (the band), clamped at its ends.
  QLinearGradient gradient(fill.left(), 0, fill.right(), 0);
  gradient.setColorAt(0, Brand::gradientBlue());
  gradient.setColorAt(0.5, Brand::gradientViolet());
  gradient.setColorAt(1, Brand::gradientPurple());
  painter->fillRect(fill, gradient);
}

}  // namespace kavro::ui
