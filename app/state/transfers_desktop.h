#pragma once
// The user's transfers as the desktop outside the window sees them: a notification when a
// transfer becomes ready or fails while the window is not active, and when a link is
// downloaded for the first time (a click on either emits opened), a sleep inhibitor while any transfer is preparing or uploading, and the combined
// progress on the launcher entry. TransfersWatch decides; this object follows the
// controller and carries the decisions out over D-Bus.

#include "transfers_watch.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QDBusConnection;

namespace kavro {

class DesktopNotifications;
class LauncherEntry;
class SleepInhibitor;
class TransfersNotifier;

class TransfersDesktop : public QObject {
  Q_OBJECT

 public:
  // windowActive: whether the user is looking at the window now. Uses the session bus
  // (notifications, docks) and the system bus (logind).
  TransfersDesktop(TransfersNotifier& transfers, std::function<bool()> windowActive,
                   QObject* parent = nullptr);
  // The same over the given buses: session where the notification service and the docks
  // listen, system where logind answers.
  TransfersDesktop(TransfersNotifier& transfers, std::function<bool()> windowActive,
                   const QDBusConnection& session, const QDBusConnection& system,
                   QObject* parent = nullptr);
  ~TransfersDesktop() override;

  // A launcher update at most this often (a change of visibility goes at once).
  static constexpr std::chrono::milliseconds kLauncherInterval{250};

 signals:
  // The notification of transfer id was clicked: show the window on it.
  void opened(const QString& id);

 private:
  void _changed();
  void _sendLauncher(LauncherProgress value);

  QPointer<TransfersNotifier> _transfers;
  std::function<bool()> _windowActive;
  TransfersWatch _watch;
  DesktopNotifications* _notifications;  // children
  SleepInhibitor* _inhibitor;
  std::unique_ptr<LauncherEntry> _launcher;
  LauncherPacer _pacer{kLauncherInterval};
  QTimer _pacerTimer;
  QElapsedTimer _clock;
};

}  // namespace kavro
