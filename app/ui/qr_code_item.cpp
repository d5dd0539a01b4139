#include "qr_code_item.h"

#include <QPainter>

#include <cmath>

namespace kavro::ui {

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(kEdge, kEdge);
  setAntialiasing(false);
  setOpaquePainting(false);
}

void QrCodeItem::setText(const QString& text) {
  if (text == _text) return;
  _text = text;
  _modules = text.isEmpty() ? QrModules{} : qrModules(text);
  emit textChanged();
  update();
}

void QrCodeItem::paint(QPainter* painter) {
  if (_modules.size == 0) return;
  painter->setRenderHint(QPainter::Antialiasing, false);
  const double edge = std::min(width(), height());
  const double inner = edge - 2 * kQuietMargin;
  const double module = inner / _modules.size;
  // Each module's edges fall on whole pixels, so neighbours meet without seams or
  // overlaps even when the module is not a whole number of pixels wide.
  auto at = [&](int i) { return kQuietMargin + static_cast<int>(std::lround(i * module)); };
  for (int y = 0; y < _modules.size; ++y) {
    for (int x = 0; x < _modules.size; ++x) {
      if (!_modules.at(x, y)) continue;
      painter->fillRect(QRect(QPoint(at(x), at(y)), QPoint(at(x + 1) - 1, at(y + 1) - 1)),
                        kModuleColour);
    }
  }
}

}  // namespace kavro::ui
