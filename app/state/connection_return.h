#pragma once
// When the connection comes back, the transfers that stopped for want of it are offered
// again: with the preference "resume when the connection returns" each resumes by itself,
// otherwise the window shows "Connection is back." with "Resume" for all of them. Nothing
// else resumes without the user's word.
//
// Only a change from offline to online offers anything: a transfer that fails while the
// system still reports a connection (the service went away) waits for the user, since no
// event says when to try again. The notice goes when acted on, dismissed, when no such
// transfer is left (resumed, removed, revoked, expired), or when the connection goes again.

#include "transfers_state.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

namespace kavro {

class NetworkReachability;
class PreferencesNotifier;
class TransfersNotifier;

// The records that failed for want of a connection and can still be resumed, in list order.
QStringList waitingForConnection(const TransfersState& state);

class ConnectionReturn : public QObject {
  Q_OBJECT

 public:
  ConnectionReturn(TransfersNotifier& transfers, NetworkReachability& network,
                   PreferencesNotifier& preferences, QObject* parent = nullptr);

  // Whether the notice shows.
  bool offered() const { return _offered; }
  // "Resume": resumes every transfer waiting for the connection; the notice goes.
  void resumeAll();
  void dismiss() { _setOffered(false); }

 signals:
  void offeredChanged();

 private:
  void _onlineChanged(bool online);
  void _transfersChanged();
  QStringList _waiting() const;
  void _setOffered(bool offered);

  QPointer<TransfersNotifier> _transfers;
  QPointer<PreferencesNotifier> _preferences;
  bool _online;
  bool _offered = false;
};

}  // namespace kavro
