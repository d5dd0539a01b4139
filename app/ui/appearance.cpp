/*
 * Settles light or dark from three sources in order: a pinned choice, the portal's preference, the
 * palette. The constructor reads the portal once and subscribes to its changes; later portal
 * signals, palette events and pin calls all end in _update, which emits only when the answer
 * differs.
 */
#include "appearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace kavro::ui {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// The portal wraps the value in a variant, and Read wraps that in one more.
std::optional<uint> schemeOf(QVariant value) {
  // Unwraps however many layers there are, since the reply to Read and the signal's value differ
  // in depth.
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
    value = value.value<QDBusVariant>().variant();
  bool ok = false;
  const uint scheme = value.toUInt(&ok);
  return ok ? std::optional<uint>(scheme) : std::nullopt;
}

}  // namespace

Appearance::Appearance(QObject* parent) : QObject(parent) {
  // Without this the SettingChanged connection below fails without a word.
  qRegisterMetaType<QDBusVariant>();
  qDBusRegisterMetaType<QDBusVariant>();
  auto bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    // Subscribed before the read, so a change made between the two still arrives as a signal.
    bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                SLOT(_settingChanged(QString, QString, QDBusVariant)));
    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    call << kGroup << kKey;
    // A desktop without a portal answers at once with an error; a hung one is not waited for.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      if (auto scheme = schemeOf(reply.arguments().first())) _portal = darkFromScheme(*scheme);
    }
  }
  // Palette changes reach this object only through the filter; the event is passed on, not
  // consumed.
  if (qGuiApp) qGuiApp->installEventFilter(this);
  // Set directly, without a signal: nobody can be connected during construction.
  _dark = _portal.value_or(_paletteIsDark());
}

std::optional<bool> Appearance::darkFromScheme(uint scheme) {
  if (scheme == 1) return true;
  if (scheme == 2) return false;
  return std::nullopt;
}

void Appearance::pin(std::optional<bool> dark) {
  _pinned = dark;
  _update();
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qGuiApp && event->type() == QEvent::ApplicationPaletteChange) _update();
  return QObject::eventFilter(watched, event);
}

void Appearance::_settingChanged(const QString& group, const QString& key,
                                 const QDBusVariant& value) {
  // The signal reports other settings as well.
  if (group != kGroup || key != kKey) return;
  const auto scheme = schemeOf(value.variant());
  // An unreadable value or no preference clears the old one, so the palette decides again.
  _portal = scheme ? darkFromScheme(*scheme) : std::nullopt;
  _update();
}

void Appearance::_update() {
  // With no pin, a portal asking for light wins over a dark palette.
  const bool dark = _pinned.value_or(_portal.value_or(_paletteIsDark()));
  if (dark == _dark) return;
  _dark = dark;
  emit darkChanged();
}

bool Appearance::_paletteIsDark() {
  if (!qGuiApp) return false;
  // Lightness runs from 0 to 255, so 127 counts as dark and 128 as light.
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

}  // namespace kavro::ui
