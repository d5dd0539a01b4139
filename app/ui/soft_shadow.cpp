/*
 * Draws the shadow in two stages: a blurred alpha mask, shaped by size, corner radius and blur,
 * and a tint in the colour. Only the mask is cached, so a change to its inputs goes through
 * _invalidate while setColor merely repaints. paint rebuilds the mask when the cached size differs
 * from the item's, which an emptied cache does for any size that is drawn.
 */
#include "soft_shadow.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <vector>

namespace kavro::ui {

namespace {

// One horizontal and one vertical box blur of the alpha channel.
void boxBlur(QImage& image, int r) {
  if (r <= 0) return;
  const int w = image.width(), h = image.height();
  std::vector<int> line(std::max(w, h));
  auto pass = [&](bool horizontal) {
    const int n = horizontal ? w : h, lines = horizontal ? h : w;
    for (int l = 0; l < lines; ++l) {
      auto at = [&](int i) -> uchar& {
        return horizontal ? image.scanLine(l)[i] : image.scanLine(i)[l];
      };
      // The pass writes its results back into the image while the sliding sum still needs the old
      // values, hence the copy.
      for (int i = 0; i < n; ++i) line[i] = at(i);
      int sum = 0;
      for (int i = -r; i <= r; ++i) sum += (i >= 0 && i < n) ? line[i] : 0;
      for (int i = 0; i < n; ++i) {
        at(i) = static_cast<uchar>(sum / (2 * r + 1));
        const int out = i - r, in = i + r + 1;
        sum += (in < n ? line[in] : 0) - (out >= 0 ? line[out] : 0);
      }
    }
  };
  pass(true);
  pass(false);
}

}  // namespace

SoftShadow::SoftShadow(QQuickItem* parent) : QQuickPaintedItem(parent) {
  connect(this, &QQuickItem::widthChanged, this, &SoftShadow::_invalidate);
  connect(this, &QQuickItem::heightChanged, this, &SoftShadow::_invalidate);
}

void SoftShadow::_invalidate() {
  _cache = {};
  update();
}

void SoftShadow::setColor(const QColor& c) {
  if (c == _color) return;
  _color = c;
  emit changed();
  update();
}

void SoftShadow::setCornerRadius(qreal r) {
  if (r == _radius) return;
  _radius = r;
  emit changed();
  _invalidate();
}

void SoftShadow::setBlur(qreal b) {
  if (b == _blur) return;
  _blur = b;
  emit changed();
  _invalidate();
}

void SoftShadow::paint(QPainter* painter) {
  const QSize size(static_cast<int>(std::ceil(width())), static_cast<int>(std::ceil(height())));
  if (size.isEmpty()) return;
  if (_cache.size() != size) {
    // The shape sits inside the item with room for the blur on every side. A blur radius
    // b spreads like a Gaussian of sigma ≈ 0.58·b; three box passes of radius ≈ sigma
    // come close to it.
    QImage mask(size, QImage::Format_Alpha8);
    mask.fill(0);
    {
      QPainter p(&mask);
      p.setRenderHint(QPainter::Antialiasing);
      QPainterPath shape;
      shape.addRoundedRect(QRectF(_blur, _blur, width() - 2 * _blur, height() - 2 * _blur),
                           _radius, _radius);
      p.fillPath(shape, Qt::black);
    }
    // A blur of 20 gives about 10.04, so r is 10; a blur of 0.9 rounds to 0, and boxBlur then
    // leaves the mask sharp.
    const int r = static_cast<int>(std::lround(_blur * 0.577 * 0.87));
    for (int i = 0; i < 3; ++i) boxBlur(mask, r);
    _cache = mask;
  }
  QImage tinted(size, QImage::Format_ARGB32_Premultiplied);
  tinted.fill(Qt::transparent);
  {
    QPainter p(&tinted);
    p.drawImage(0, 0, _cache);
    // SourceIn keeps the fill only where the mask has alpha, and scales it by that alpha.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted.rect(), _color);
  }
  painter->drawImage(0, 0, tinted);
}

}  // namespace kavro::ui
