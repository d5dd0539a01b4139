#include "transfers_desktop.h"

#include "transfers_notifier.h"

namespace kavro {

TransfersDesktop::TransfersDesktop(TransfersNotifier& transfers,
                                   std::function<bool()> windowActive, QDBusConnection session,
                                   QDBusConnection system, QObject* parent)
    : QObject(parent),
      _transfers(&transfers),
      _windowActive(std::move(windowActive)),
      _notifications(session),
      _inhibitor(system, QStringLiteral("A file is being sent")),
      _launcher(session, QStringLiteral("application://kavroferrow.desktop")) {
  _clock.start();
  _pacerTimer.setSingleShot(true);
  connect(&_pacerTimer, &QTimer::timeout, this, [this] {
    if (auto value = _pacer.due(_clock.elapsed())) _sendLauncher(*value);
  });
  connect(&_notifications, &DesktopNotifications::activated, this, &TransfersDesktop::opened);
  connect(&transfers, &TransfersNotifier::changed, this, &TransfersDesktop::_changed);
  // Already started: that state is the starting point, not news.
  if (transfers.value().hasValue()) _changed();
}

void TransfersDesktop::_changed() {
  if (!_transfers || !_transfers->value().hasValue()) return;
  const auto step = _watch.observe(*_transfers->value().value(), _windowActive());
  for (const auto& outcome : step.notify) {
    if (outcome.ready) {
      _notifications.show(outcome.id, QStringLiteral("Link ready"), outcome.name);
    } else {
      const QString body = outcome.error.isEmpty() ? outcome.name
                                                   : outcome.name + u'\n' + outcome.error;
      _notifications.show(outcome.id, QStringLiteral("Transfer failed"), body);
    }
  }
  _inhibitor.setHeld(step.active);
  if (auto now = _pacer.offer(step.launcher, _clock.elapsed())) _sendLauncher(*now);
  if (auto wait = _pacer.waitMs(_clock.elapsed()); wait && !_pacerTimer.isActive())
    _pacerTimer.start(int(*wait));
}

void TransfersDesktop::_sendLauncher(LauncherProgress value) {
  _launcher.update(value.fraction, value.visible);
}

}  // namespace kavro
