/*
 * Holds two fixed palettes and moves the shown colours from one to the other. setDark chooses the
 * target and keeps the colours of the moment as the starting point; the animation then feeds 0 to
 * 1 into _blend, which mixes each role and announces the change. A Brand made by create follows
 * the Appearance of its UI context.
 */
#include "brand.h"

#include "appearance.h"
#include "ui_context.h"

namespace kavro::ui {

namespace {

QColor argb(QRgb v) { return QColor::fromRgba(v); }

QColor mix(const QColor& a, const QColor& b, qreal t) {
  return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t,
                          a.greenF() + (b.greenF() - a.greenF()) * t,
                          a.blueF() + (b.blueF() - a.blueF()) * t,
                          a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

}  // namespace

Brand::Brand(QObject* parent) : QObject(parent), _from(light()), _target(light()), _now(light()) {
  _transition.setDuration(transitionMs());
  _transition.setStartValue(0.0);
  _transition.setEndValue(1.0);
  connect(&_transition, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& t) { _blend(t.toReal()); });
}

Brand* Brand::create(QQmlEngine* qml, QJSEngine*) {
  auto* brand = new Brand(nullptr);
  Appearance& appearance = UiContext::of(qml).appearance();
  // Set without animation, so the first colours QML reads are already those of the desktop's
  // theme.
  brand->setDark(appearance.dark(), /*animated=*/false);
  // brand is the context object, so the connection ends with it and the lambda never runs on a
  // deleted Brand.
  connect(&appearance, &Appearance::darkChanged, brand,
          [brand, &appearance] { brand->setDark(appearance.dark()); });
  return brand;
}

Theme Brand::_base(QColor primary, QColor onPrimary, QColor pageBackground, bool dark, QColor text,
                   QColor success, QColor outline, QColor mutedText, QColor surface,
                   QColor error, QColor raisedSurface) {
  Theme t;
  t.dark = dark;
  t.primary = primary;
  t.onPrimary = onPrimary;
  // The same in both themes, hence not a parameter.
  t.secondary = argb(0xFF1F6FE0);
  t.pageBackground = pageBackground;
  t.surface = surface;
  t.raisedSurface = raisedSurface;
  t.text = text;
  t.mutedText = mutedText;
  t.outline = outline;
  t.success = success;
  t.error = error;
  return t;
}

Theme Brand::light() {
  return _base(argb(0xFF5433E0), argb(0xFFFFFFFF), argb(0xFFF7F6FB), false, argb(0xFF1A1230),
               argb(0xFF1F8A5F), argb(0xFFDCD8EA), argb(0xFF5F5779), argb(0xFFFFFFFF),
               argb(0xFFC33C50), argb(0xFFEFEDF6));
}

Theme Brand::darkTheme() {
  return _base(argb(0xFFA394FF), argb(0xFF14092C), argb(0xFF0E0820), true, argb(0xFFF1EEFB),
               argb(0xFF46C58D), argb(0xFF2B2145), argb(0xFFA8A0C4), argb(0xFF17102C),
               argb(0xFFEF7183), argb(0xFF0A0518));
}

const QStringList& Brand::families() {
  static const QStringList names{QStringLiteral(".AppleSystemUIFont"), QStringLiteral("Segoe UI"),
                                 QStringLiteral("Public Sans"), QStringLiteral("sans-serif")};
  return names;
}

QFont Brand::font(qreal px, int weight, qreal letterSpacing) {
  QFont f;
  f.setFamilies(families());
  // At 96 dpi a pixel is 0.75 point: 12.5 px becomes 9.375 pt.
  f.setPointSizeF(px * 72.0 / 96.0);
  f.setWeight(static_cast<QFont::Weight>(weight));
  if (letterSpacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  return f;
}

void Brand::setDark(bool dark, bool animated) {
  // During a transition even a call for the same theme goes on, so an unanimated one can finish it
  // at once.
  if (dark == _target.dark && _transition.state() != QAbstractAnimation::Running) return;
  _transition.stop();
  // Starting from the colours now shown keeps a reversal half-way through from jumping.
  _from = _now;
  _target = dark ? darkTheme() : light();
  // dark() reads the target, so listeners already get the new answer while the colours are still
  // the old ones.
  emit darkChanged();
  if (animated) {
    _transition.start();
  } else {
    _blend(1.0);
  }
}

void Brand::_blend(qreal t) {
  // A flag cannot be blended, so it switches on the first step.
  _now.dark = _target.dark;
  auto role = [&](QColor Theme::*c) { _now.*c = mix(_from.*c, _target.*c, t); };
  for (auto c : {&Theme::primary, &Theme::onPrimary, &Theme::secondary, &Theme::pageBackground,
                 &Theme::surface, &Theme::raisedSurface, &Theme::text, &Theme::mutedText,
                 &Theme::outline, &Theme::success, &Theme::error})
    role(c);
  emit colorsChanged();
}

}  // namespace kavro::ui
