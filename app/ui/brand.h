#pragma once
// The look of the application: the light and dark themes (colour roles, text styles,
// shapes) and the brand gradient, which is the same in both. QML reads the roles of the
// theme in force from the `Brand` singleton; a change of theme blends every role from the
// old to the new values over 200 ms, so the open window re-themes smoothly.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace kavro::ui {

struct Theme {
  bool dark = false;
  QColor primary, onPrimary, secondary, pageBackground, surface, raisedSurface, text,
      mutedText, outline, success, error;
};

class Brand : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
  Q_PROPERTY(QColor primary READ primary NOTIFY colorsChanged)
  Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY colorsChanged)
  Q_PROPERTY(QColor secondary READ secondary NOTIFY colorsChanged)
  Q_PROPERTY(QColor pageBackground READ pageBackground NOTIFY colorsChanged)
  Q_PROPERTY(QColor surface READ surface NOTIFY colorsChanged)
  Q_PROPERTY(QColor raisedSurface READ raisedSurface NOTIFY colorsChanged)
  Q_PROPERTY(QColor text READ text NOTIFY colorsChanged)
  Q_PROPERTY(QColor mutedText READ mutedText NOTIFY colorsChanged)
  Q_PROPERTY(QColor outline READ outline NOTIFY colorsChanged)
  Q_PROPERTY(QColor success READ success NOTIFY colorsChanged)
  Q_PROPERTY(QColor error READ error NOTIFY colorsChanged)
  // Labels on secondary, success and error, and the QR code's box.
  Q_PROPERTY(QColor white READ white CONSTANT)

  // The brand gradient, left to right at 0, 0.5 and 1.
  Q_PROPERTY(QColor gradientBlue READ gradientBlue CONSTANT)
  Q_PROPERTY(QColor gradientViolet READ gradientViolet CONSTANT)
  Q_PROPERTY(QColor gradientPurple READ gradientPurple CONSTANT)

  // Text styles. Sizes are in pixels; Qt fonts take whole pixels only, so the fonts carry
  // point sizes (at the 96 dpi of Qt's logical pixels) to keep 12.5 px and 11.5 px exact.
  Q_PROPERTY(QFont pageTitle READ pageTitle CONSTANT)
  Q_PROPERTY(QFont title READ title CONSTANT)
  Q_PROPERTY(QFont body READ body CONSTANT)
  Q_PROPERTY(QFont smallBody READ smallBody CONSTANT)
  Q_PROPERTY(QFont label READ label CONSTANT)
  Q_PROPERTY(qreal bodyLineHeight READ bodyLineHeight CONSTANT)
  Q_PROPERTY(qreal smallBodyLineHeight READ smallBodyLineHeight CONSTANT)
  Q_PROPERTY(QStringList fontFamilies READ fontFamilies CONSTANT)

  // Shapes.
  Q_PROPERTY(qreal cardRadius READ cardRadius CONSTANT)
  Q_PROPERTY(int transitionMs READ transitionMs CONSTANT)

 public:
  // No default: Qt 6.4 would build the QML singleton with it instead of create().
  explicit Brand(QObject* parent);
  // The engine's Brand follows the desktop's appearance: it starts in the theme in force
  // and re-themes (animated) whenever it changes.
  static Brand* create(QQmlEngine* qml, QJSEngine*);

  static Theme light();
  static Theme darkTheme();
  static const QStringList& families();
  // A font of the theme's family at size px (fractions kept) and weight.
  Q_INVOKABLE static QFont font(qreal px, int weight = 400, qreal letterSpacing = 0);

  bool dark() const { return _target.dark; }
  // Switches the theme; animated over 200 ms unless told otherwise (start-up, tests).
  Q_INVOKABLE void setDark(bool dark, bool animated = true);

  QColor primary() const { return _now.primary; }
  QColor onPrimary() const { return _now.onPrimary; }
  QColor secondary() const { return _now.secondary; }
  QColor pageBackground() const { return _now.pageBackground; }
  QColor surface() const { return _now.surface; }
  QColor raisedSurface() const { return _now.raisedSurface; }
  QColor text() const { return _now.text; }
  QColor mutedText() const { return _now.mutedText; }
  QColor outline() const { return _now.outline; }
  QColor success() const { return _now.success; }
  QColor error() const { return _now.error; }
  static QColor white() { return QColor::fromRgba(0xFFFFFFFF); }

  static QColor gradientBlue() { return QColor::fromRgba(0xFF1F6FE0); }
  static QColor gradientViolet() { return QColor::fromRgba(0xFF5433E0); }
  static QColor gradientPurple() { return QColor::fromRgba(0xFF9B3FF0); }

  static QFont pageTitle() { return font(28, 800, -0.6); }
  static QFont title() { return font(17, 700); }
  static QFont body() { return font(14, 400); }
  static QFont smallBody() { return font(12.5, 400); }
  static QFont label() { return font(11, 600, 0.6); }
  static qreal bodyLineHeight() { return 1.5; }
  static qreal smallBodyLineHeight() { return 1.45; }
  static QStringList fontFamilies() { return families(); }

  static qreal cardRadius() { return 14; }
  static int transitionMs() { return 200; }

  // The theme in force right now (mid-way through a transition, a blend).
  const Theme& current() const { return _now; }

 signals:
  void darkChanged();
  void colorsChanged();

 private:
  static Theme _base(QColor primary, QColor onPrimary, QColor pageBackground, bool dark,
                     QColor text, QColor success, QColor outline, QColor mutedText,
                     QColor surface, QColor error, QColor raisedSurface);
  void _blend(qreal t);

  Theme _from, _target, _now;
  QVariantAnimation _transition;
};

}  // namespace kavro::ui
