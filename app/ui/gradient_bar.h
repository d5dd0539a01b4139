#pragma once
// The painted part of GradientProgress: a bar with fully rounded ends, clipped to that
// shape, whose track is one colour and whose fill (from the left, a fraction of the
// width) or moving band is the brand gradient.

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace kavro::ui {

class GradientBar : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(QColor trackColor READ trackColor WRITE setTrackColor NOTIFY changed)
  // Fraction of the width filled; clamped to 0…1. Ignored while a band is shown.
  Q_PROPERTY(double value READ value WRITE setValue NOTIFY changed)
  // The indeterminate band (30 % of the width) and its left edge in pixels.
  Q_PROPERTY(bool band READ band WRITE setBand NOTIFY changed)
  Q_PROPERTY(double bandLeft READ bandLeft WRITE setBandLeft NOTIFY changed)
  Q_PROPERTY(double filledWidth READ filledWidth NOTIFY changed)

 public:
  explicit GradientBar(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

  QColor trackColor() const { return _track; }
  void setTrackColor(const QColor& c);
  double value() const { return _value; }
  void setValue(double v);
  bool band() const { return _band; }
  void setBand(bool b);
  double bandLeft() const { return _bandLeft; }
  void setBandLeft(double x);
  // The width of the gradient fill as painted (0 while the band is shown).
  double filledWidth() const;

 signals:
  void changed();

 private:
  void _changed();
  QColor _track;
  double _value = 0;
  bool _band = false;
  double _bandLeft = 0;
};

}  // namespace kavro::ui
