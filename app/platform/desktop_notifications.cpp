/*
 * Shows notifications over D-Bus with asynchronous calls, so the caller is never blocked. Each
 * successful reply brings an id, which is stored with the caller's key. That table turns a later
 * click back into the key, and lets a repeated key replace the notification still showing.
 */
#include "desktop_notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace kavro {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent), _bus(std::move(bus)) {
  if (!_bus.isConnected()) return;
  _bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
               SLOT(_actionInvoked(uint, QString)));
  _bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
               SLOT(_closed(uint, uint)));
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                             QStringLiteral("GetCapabilities"));
  auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    const QDBusPendingReply<QStringList> reply = *w;
    w->deleteLater();
    // On an error the flag stays true and bodies go on being escaped.
    if (!reply.isError()) _bodyMarkup = reply.value().contains(QStringLiteral("body-markup"));
  });
}

void DesktopNotifications::show(const QString& key, const QString& summary,
                                const QString& body) {
  if (!_bus.isConnected()) return;
  // 0 is the fallback when the key has no notification showing, and asks the service for a new
  // one.
  const uint replaces = _keys.key(key, 0);
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  // The desktop entry lets the shell show the application's name and icon and group its
  // notifications.
  const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("kavroferrow")}};
  // Actions go in pairs of identifier and label; _actionInvoked checks for this same identifier.
  const QStringList actions{QStringLiteral("default"), QStringLiteral("Show")};
  // The order and the D-Bus types are fixed by the Notify method, hence the explicit qint32; -1
  // leaves the display time to the service.
  call << QStringLiteral("KAVROFerrow") << replaces << QStringLiteral("kavroferrow") << summary
       << (_bodyMarkup ? body.toHtmlEscaped() : body) << actions << hints << qint32(-1);
  auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, key, replaces](QDBusPendingCallWatcher* w) {
            const QDBusPendingReply<uint> reply = *w;
            w->deleteLater();
            // No service, or it refused: nothing was shown.
            if (reply.isError()) return;
            // The old id goes before the new one is added: the service may return the same id, and
            // removing it afterwards would lose the fresh entry.
            if (replaces != 0) _keys.remove(replaces);
            _keys.insert(reply.value(), key);
          });
}

void DesktopNotifications::_actionInvoked(uint id, const QString& action) {
  if (action != QLatin1String("default")) return;
  // An id not recorded here, such as another application's, is ignored.
  const auto key = _keys.constFind(id);
  if (key != _keys.cend()) emit activated(*key);
}

// Forgetting the id makes the next show() of that key start a new notification.
void DesktopNotifications::_closed(uint id, uint) { _keys.remove(id); }

}  // namespace kavro
