#include "connection_return.h"

#include "failures.h"
#include "network_reachability.h"
#include "preferences_notifier.h"
#include "transfers_notifier.h"

namespace kavro {

namespace {

// Its outcome shows on the record; a resume that cannot start (the program is ending, the
// transfers are held by another program) leaves the record as it was.
QCoro::Task<void> resumeQuietly(TransfersNotifier& transfers, QString id) {
  try {
    co_await transfers.resume(std::move(id));
  } catch (...) {
  }
}

}  // namespace

QStringList waitingForConnection(const TransfersState& state) {
  QStringList ids;
  for (const auto& r : state.records)
    if (r.status == TransferStatus::failed && nextSteps(r).retriesByItself)
      ids.append(r.id);
  return ids;
}

ConnectionReturn::ConnectionReturn(TransfersNotifier& transfers, NetworkReachability& network,
                                   PreferencesNotifier& preferences, QObject* parent)
    : QObject(parent),
      _transfers(&transfers),
      _preferences(&preferences),
      _online(network.online()) {
  connect(&network, &NetworkReachability::onlineChanged, this, &ConnectionReturn::_onlineChanged);
  connect(&transfers, &TransfersNotifier::changed, this, &ConnectionReturn::_transfersChanged);
}

QStringList ConnectionReturn::_waiting() const {
  if (!_transfers || !_transfers->value().hasValue()) return {};
  return waitingForConnection(*_transfers->value().value());
}

void ConnectionReturn::_onlineChanged(bool online) {
  const bool back = online && !_online;
  _online = online;
  if (!online) {
    _setOffered(false);
    return;
  }
  if (!back || _waiting().isEmpty()) return;
  if (_preferences && _preferences->value().resumeWhenOnline)
    resumeAll();
  else
    _setOffered(true);
}

void ConnectionReturn::_transfersChanged() {
  if (_offered && _waiting().isEmpty()) _setOffered(false);
}

void ConnectionReturn::resumeAll() {
  _setOffered(false);
  if (!_transfers) return;
  for (const QString& id : _waiting()) resumeQuietly(*_transfers, id);
}

void ConnectionReturn::_setOffered(bool offered) {
  if (offered == _offered) return;
  _offered = offered;
  emit offeredChanged();
}

}  // namespace kavro
