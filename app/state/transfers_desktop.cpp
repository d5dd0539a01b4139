/*
 * Carries the state of the transfers out to the desktop over D-Bus. Each change signalled by
 * TransfersNotifier runs _changed, which hands the current state to TransfersWatch and acts on the
 * step it returns: notifications, the sleep inhibitor and the launcher's progress. Launcher values
 * pass through a pacer first, and a single-shot timer delivers one that had to wait.
 */
#include "transfers_desktop.h"

#include "desktop_notifications.h"
#include "launcher_entry.h"
#include "sleep_inhibitor.h"
#include "transfers_notifier.h"

#include <QDBusConnection>

namespace kavro {

TransfersDesktop::TransfersDesktop(TransfersNotifier& transfers,
                                   std::function<bool()> windowActive, QObject* parent)
    : TransfersDesktop(transfers, std::move(windowActive), QDBusConnection::sessionBus(),
                       QDBusConnection::systemBus(), parent) {}

TransfersDesktop::TransfersDesktop(TransfersNotifier& transfers,
                                   std::function<bool()> windowActive,
                                   const QDBusConnection& session, const QDBusConnection& system,
                                   QObject* parent)
    : QObject(parent),
      _transfers(&transfers),
      _windowActive(std::move(windowActive)),
      _notifications(new DesktopNotifications(session, this)),
      _inhibitor(new SleepInhibitor(system, QStringLiteral("A file is being sent"), this)),
      _launcher(std::make_unique<LauncherEntry>(
          session, QStringLiteral("application://kavroferrow.desktop"))) {
  // Started before the first call of _changed below, which reads the elapsed time from it.
  _clock.start();
  _pacerTimer.setSingleShot(true);
  connect(&_pacerTimer, &QTimer::timeout, this, [this] {
    if (auto value = _pacer.due(_clock.elapsed())) _sendLauncher(*value);
  });
  connect(_notifications, &DesktopNotifications::activated, this, &TransfersDesktop::opened);
  connect(&transfers, &TransfersNotifier::changed, this, &TransfersDesktop::_changed);
  // Already started: that state is the starting point, not news.
  if (transfers.value().hasValue()) _changed();
}

// Defined here because the header only declares LauncherEntry, and the unique_ptr needs the
// complete type to delete it.
TransfersDesktop::~TransfersDesktop() = default;

void TransfersDesktop::_changed() {
  // The QPointer turns null if the notifier is destroyed first, and without a value there is no
  // state to observe.
  if (!_transfers || !_transfers->value().hasValue()) return;
  const auto step = _watch.observe(*_transfers->value().value(), _windowActive());
  for (const auto& outcome : step.notify) {
    if (outcome.ready) {
      _notifications->show(outcome.id, QStringLiteral("Link ready"), outcome.name);
    } else {
      const QString body = outcome.error.isEmpty() ? outcome.name
                                                   : outcome.name + u'\n' + outcome.error;
      _notifications->show(outcome.id, QStringLiteral("Transfer failed"), body);
    }
  }
  for (const auto& first : step.downloaded)
    _notifications->show(first.id, QStringLiteral("Link downloaded"),
                         first.name + QStringLiteral(" was downloaded for the first time."));
  _inhibitor->setHeld(step.active);
  if (auto now = _pacer.offer(step.launcher, _clock.elapsed())) _sendLauncher(*now);
  // A value the pacer holds back goes out when the timer fires. A timer already running is left
  // alone, since restarting it at each change could postpone the update again and again.
  if (auto wait = _pacer.waitMs(_clock.elapsed()); wait && !_pacerTimer.isActive())
    _pacerTimer.start(int(*wait));
}

void TransfersDesktop::_sendLauncher(LauncherProgress value) {
  _launcher->update(value.fraction, value.visible);
}

}  // namespace kavro
