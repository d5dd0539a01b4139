/*
 * Broadcasts the progress shown on the application's dock icon as a D-Bus signal, without waiting
 * for an answer or remembering the last value.
 */
#include "launcher_entry.h"

#include <QDBusMessage>
#include <QVariantMap>

namespace kavro {

LauncherEntry::LauncherEntry(QDBusConnection bus, QString appUri)
    : _bus(std::move(bus)), _appUri(std::move(appUri)) {}

void LauncherEntry::update(double fraction, bool visible) {
  if (!_bus.isConnected()) return;
  auto signal = QDBusMessage::createSignal(
      QStringLiteral("/com/canonical/unity/launcherentry/kavroferrow"),
      QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
  // The fraction is sent as given, so the caller must keep it within 0..1.
  const QVariantMap properties{{QStringLiteral("progress"), fraction},
                               {QStringLiteral("progress-visible"), visible}};
  signal << _appUri << properties;
  _bus.send(signal);
}

}  // namespace kavro
