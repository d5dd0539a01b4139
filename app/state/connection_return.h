#pragma once
// Interrupted work comes back. When the connection is back, the transfers that stopped for
// want of it are offered again: with the preference "resume when the connection returns"
// each resumes by itself, otherwise the window shows "Connection is back." with "Resume"
// for all of them. At start, the transfers the program's last end stopped resume by
// themselves under the same preference (otherwise the Send page offers them).
//
// The connection counts as back when the system reports a change from offline to online,
// or when the service answers a cheap request: while a transfer waits, one is made after
// 2 s, then after twice as long each time it finds no service, up to once a minute (the
// service may have gone away while the system stayed online). The notice goes when acted
// on, dismissed, when no such transfer is left (resumed, removed, revoked, expired), or
// when the connection goes again; a dismissed notice comes back only for a new failure.

#include "transfers_state.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>

namespace kavro {

class NetworkReachability;
class PreferencesNotifier;
class TransfersNotifier;

// The records that failed for want of a connection and can still be resumed, in list order.
QStringList waitingForConnection(const TransfersState& state);

class ConnectionReturn : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kFirstProbe{2000};
  static constexpr std::chrono::milliseconds kLongestProbe{60000};

  ConnectionReturn(TransfersNotifier& transfers, NetworkReachability& network,
                   PreferencesNotifier& preferences, QObject* parent = nullptr,
                   std::chrono::milliseconds firstProbe = kFirstProbe);

  // Whether the notice shows.
  bool offered() const { return _offered; }
  // "Resume": resumes every transfer waiting for the connection; the notice goes.
  void resumeAll();
  void dismiss() { _setOffered(false); }
  // How many times the service was asked whether it answers.
  int probes() const { return _probes; }
  // The wait before the next such request, while one is due.
  std::chrono::milliseconds nextProbe() const { return _delay; }

 signals:
  void offeredChanged();

 private:
  void _onlineChanged(bool online);
  void _transfersChanged();
  // The connection is back: resume the waiting transfers or offer them.
  void _back();
  QCoro::Task<void> _resumeInterrupted();
  QCoro::Task<void> _probe();
  void _scheduleProbe();
  QStringList _waiting() const;
  void _setOffered(bool offered);

  QPointer<TransfersNotifier> _transfers;
  QPointer<PreferencesNotifier> _preferences;
  bool _online;
  bool _offered = false;
  // Waiting transfers already offered or resumed: a probe is made only for others.
  QSet<QString> _announced;
  QTimer _probeTimer;
  std::chrono::milliseconds _firstProbe;
  std::chrono::milliseconds _delay;
  bool _probing = false;
  int _probes = 0;
};

}  // namespace kavro
