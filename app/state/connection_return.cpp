/*
 * Resumes, or offers again, the transfers that a lost connection stopped. Network changes,
 * transfer changes and the probe timer all lead to a fresh look at the waiting records; a return
 * of the network or an answered probe goes to _back, which resumes them or shows the notice. The
 * set of announced ids ties these paths together: an id in it causes no further probe until it
 * stops waiting or the connection returns. The coroutines hold guarded pointers, because the
 * objects may go while they are suspended.
 */
#include "connection_return.h"

#include "failures.h"
#include "network_reachability.h"
#include "preferences_notifier.h"
#include "transfers_notifier.h"

#include <algorithm>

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
  // A failed status is not enough: nextSteps leaves retriesByItself unset for other kinds of
  // failure, for records that cannot be resumed and for those with a temporary id.
  for (const auto& r : state.records)
    if (r.status == TransferStatus::failed && nextSteps(r).retriesByItself) ids.append(r.id);
  return ids;
}

ConnectionReturn::ConnectionReturn(TransfersNotifier& transfers, NetworkReachability& network,
                                   PreferencesNotifier& preferences, QObject* parent,
                                   std::chrono::milliseconds firstProbe)
    : QObject(parent),
      _transfers(&transfers),
      _preferences(&preferences),
      _online(network.online()),
      _firstProbe(firstProbe),
      _delay(firstProbe) {
  _probeTimer.setSingleShot(true);
  connect(&_probeTimer, &QTimer::timeout, this, [this] { _probe(); });
  connect(&network, &NetworkReachability::onlineChanged, this, &ConnectionReturn::_onlineChanged);
  connect(&transfers, &TransfersNotifier::changed, this, &ConnectionReturn::_transfersChanged);
  // Not awaited: it suspends until the transfers and preferences are ready and then finishes on
  // its own.
  _resumeInterrupted();
  _transfersChanged();
}

QStringList ConnectionReturn::_waiting() const {
  if (!_transfers || !_transfers->value().hasValue()) return {};
  return waitingForConnection(*_transfers->value().value());
}

QCoro::Task<void> ConnectionReturn::_resumeInterrupted() {
  // These copies live in the coroutine's frame. After a wait the members may be gone, so self is
  // tested before anything else is done.
  const QPointer<ConnectionReturn> self(this);
  const QPointer<TransfersNotifier> transfers = _transfers;
  const QPointer<PreferencesNotifier> preferences = _preferences;
  if (!transfers || !preferences) co_return;
  co_await transfers->ready();
  if (!self || !preferences) co_return;
  co_await preferences->ready();
  if (!self || !transfers || !preferences || !preferences->value().resumeWhenOnline) co_return;
  const auto& state = transfers->value().value();
  if (!state) co_return;
  QStringList ids;
  // A record may have been resumed or removed during the waits, so only those still paused are
  // taken.
  for (const QString& id : transfers->interrupted())
    if (const auto r = state->byId(id); r && r->status == TransferStatus::paused) ids.append(id);
  if (ids.isEmpty()) co_return;
  transfers->forgetInterrupted();
  for (const QString& id : ids) resumeQuietly(*transfers, id);
}

void ConnectionReturn::_onlineChanged(bool online) {
  // A repeated report of being online is no return; it only falls through to the probe schedule.
  const bool back = online && !_online;
  _online = online;
  if (!online) {
    _setOffered(false);
    _probeTimer.stop();
    return;
  }
  if (back) {
    // A new connection: whatever still waits is news again.
    _announced.clear();
    _back();
  }
  _scheduleProbe();
}

void ConnectionReturn::_back() {
  const QStringList waiting = _waiting();
  if (waiting.isEmpty()) return;
  for (const QString& id : waiting) _announced.insert(id);
  // The ids are announced and the delay is reset first, so the next new failure is probed for
  // after the first wait again.
  _probeTimer.stop();
  _delay = _firstProbe;
  if (_preferences && _preferences->value().resumeWhenOnline)
    resumeAll();
  else
    _setOffered(true);
}

void ConnectionReturn::_transfersChanged() {
  const QStringList waiting = _waiting();
  if (_offered && waiting.isEmpty()) _setOffered(false);
  // Forget what no longer waits, so its next failure is news.
  const QSet<QString> still(waiting.begin(), waiting.end());
  _announced.intersect(still);
  _scheduleProbe();
}

void ConnectionReturn::_scheduleProbe() {
  const QStringList waiting = _waiting();
  const bool unannounced = std::any_of(waiting.begin(), waiting.end(),
                                       [&](const QString& id) { return !_announced.contains(id); });
  if (!unannounced || !_online) {
    _probeTimer.stop();
    _delay = _firstProbe;
    return;
  }
  // A running timer is left alone, so frequent transfer changes do not keep pushing the probe
  // back. While a probe is unanswered no second one is timed; _probe schedules the next itself.
  if (!_probing && !_probeTimer.isActive()) _probeTimer.start(_delay);
}

QCoro::Task<void> ConnectionReturn::_probe() {
  const QPointer<ConnectionReturn> self(this);
  const QPointer<TransfersNotifier> transfers = _transfers;
  if (!transfers) co_return;
  _probing = true;
  ++_probes;
  const bool answered = co_await transfers->serviceAnswers();
  if (!self) co_return;
  _probing = false;
  if (answered) {
    _back();
    co_return;
  }
  // With the default first wait the delays run 2, 4, 8, 16, 32 and then 60 s, since 64 is cut to
  // the longest.
  _delay = std::min(_delay * 2, kLongestProbe);
  _scheduleProbe();
}

void ConnectionReturn::resumeAll() {
  _setOffered(false);
  if (!_transfers) return;
  // _waiting returns its own list, so a resume that changes the records does not disturb this
  // loop.
  for (const QString& id : _waiting()) {
    _announced.insert(id);
    resumeQuietly(*_transfers, id);
  }
}

void ConnectionReturn::_setOffered(bool offered) {
  if (offered == _offered) return;
  _offered = offered;
  emit offeredChanged();
}

}  // namespace kavro
