#pragma once
// The QR code of a share link: byte mode, error correction L, the smallest version that
// holds the text, drawn square at the item's size with a 10 px quiet margin, dark modules
// on a transparent ground (the white box behind it shows through, in both themes).

#include "qr_modules.h"

#include <QColor>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kavro::ui {

// The encoder is shared with the command line, so both draw the same code.
using kavro::QrModules;
using kavro::qrModules;

class QrCodeItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(QrCode)

  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)

 public:
  static constexpr int kEdge = 176;
  static constexpr int kQuietMargin = 10;
  static inline const QColor kModuleColour = QColor::fromRgba(0xFF1A1230);

  explicit QrCodeItem(QQuickItem* parent = nullptr);

  QString text() const { return _text; }
  void setText(const QString& text);

  void paint(QPainter* painter) override;

 signals:
  void textChanged();

 private:
  QString _text;
  QrModules _modules;
};

}  // namespace kavro::ui
