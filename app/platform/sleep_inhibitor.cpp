#include "sleep_inhibitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace kavro {

SleepInhibitor::SleepInhibitor(QDBusConnection bus, QString why, QObject* parent)
    : QObject(parent), _bus(std::move(bus)), _why(std::move(why)) {}

void SleepInhibitor::setHeld(bool held) {
  _wanted = held;
  if (!held) {
    _fd = QDBusUnixFileDescriptor();  // closing the last copy releases the lock
    return;
  }
  if (!_fd.isValid() && !_asking) _ask();
}

void SleepInhibitor::_ask() {
  if (!_bus.isConnected()) return;
  auto call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  call << QStringLiteral("sleep:idle") << QStringLiteral("KAVROFerrow") << _why
       << QStringLiteral("block");
  _asking = true;
  auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    QDBusUnixFileDescriptor fd;
    {
      const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
      if (!reply.isError()) fd = reply.value();
    }
    // The reply keeps a copy of the descriptor until the watcher goes, on the next pass of
    // the event loop.
    w->deleteLater();
    _asking = false;
    // Not wanted any more (the transfers ended while logind answered): fd closes here.
    if (_wanted) _fd = fd;
  });
}

}  // namespace kavro
