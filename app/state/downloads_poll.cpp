/*
 * Asks the service for the download counts of live links, each on its own growing interval. A
 * change of the transfers updates the schedule and sets one timer for the soonest link; when it
 * fires, _tick asks about the links due, reports the outcome to the schedule and sets the timer
 * again. While questions are in flight, _asking keeps the timer from being set.
 */
#include "downloads_poll.h"

#include "link_choices.h"
#include "transfers_notifier.h"

#include <algorithm>
#include <climits>

namespace kavro {

void DownloadsSchedule::follow(const QStringList& live, qint64 nowMs) {
  for (const QString& id : live) {
    // A link already followed keeps its due time, so frequent calls do not postpone it.
    if (_entries.contains(id)) continue;
    _entries.insert(id, {nowMs + _first, _first});
    _order.append(id);
  }
  // The predicate also drops the entry, which keeps _order and _entries holding the same ids.
  _order.removeIf([&](const QString& id) {
    if (live.contains(id)) return false;
    _entries.remove(id);
    return true;
  });
}

QStringList DownloadsSchedule::due(qint64 nowMs) const {
  QStringList ids;
  for (const QString& id : _order)
    if (_entries.value(id).dueMs <= nowMs) ids << id;
  return ids;
}

void DownloadsSchedule::asked(const QString& id, bool changed, qint64 nowMs) {
  const auto it = _entries.find(id);
  // The link may have stopped being followed while its question was in flight.
  if (it == _entries.end()) return;
  // With the defaults an unchanged link waits 1, 2, 4, 8, 16, 32 and then 60 minutes.
  it->waitMs = changed ? _first : std::min(it->waitMs * 2, _longest);
  it->dueMs = nowMs + it->waitMs;
}

std::optional<qint64> DownloadsSchedule::waitMs(qint64 nowMs) const {
  std::optional<qint64> soonest;
  for (const Entry& e : _entries) {
    const qint64 wait = std::max<qint64>(0, e.dueMs - nowMs);
    if (!soonest || wait < *soonest) soonest = wait;
  }
  return soonest;
}

QStringList liveLinks(const TransfersState& state, const Timestamp& now) {
  QStringList ids;
  for (const auto& r : state.records)
    if (r.isLive(now)) ids << r.id;
  return ids;
}

DownloadsPoll::DownloadsPoll(TransfersNotifier& transfers, QObject* parent,
                             std::chrono::milliseconds first)
    : QObject(parent), _transfers(&transfers), _schedule(first) {
  // Must run before _changed, which reads the elapsed time.
  _clock.start();
  _timer.setSingleShot(true);
  connect(&_timer, &QTimer::timeout, this, [this] { _tick(); });
  connect(&transfers, &TransfersNotifier::changed, this, &DownloadsPoll::_changed);
  _changed();
}

void DownloadsPoll::_changed() {
  if (!_transfers || !_transfers->value().hasValue()) return;
  _schedule.follow(liveLinks(*_transfers->value().value()), _clock.elapsed());
  _arm();
}

void DownloadsPoll::_arm() {
  if (_asking) return;  // armed again when the questions in flight are answered
  const auto wait = _schedule.waitMs(_clock.elapsed());
  if (!wait) {
    _timer.stop();
    return;
  }
  _timer.start(int(std::min<qint64>(*wait, INT_MAX)));
}

QCoro::Task<void> DownloadsPoll::_tick() {
  const QPointer<DownloadsPoll> self(this);
  if (!_transfers || _asking) co_return;
  _asking = true;
  const QStringList due = _schedule.due(_clock.elapsed());
  QStringList changed;
  try {
    const qint64 now = _clock.elapsed();
    if (_offered != true && (_planAskedMs < 0 || now - _planAskedMs >= kPlanAgain.count())) {
      // Noted before the wait, so a request that throws also counts and the plan is not asked for
      // again until kPlanAgain has passed.
      _planAskedMs = now;
      const std::optional<PlanInfo> plan = co_await _transfers->servicePlan();
      if (!self) co_return;
      _offered = plan && plan->has(feature::downloadStats);
    }
    if (_offered == true && _transfers) changed = co_await _transfers->refreshDownloads(due);
  } catch (...) {
    // The controller could not start, or went: nothing to ask about.
  }
  if (!self) co_return;
  // Asked or not, each waits longer now, unless its counts moved.
  for (const QString& id : due) _schedule.asked(id, changed.contains(id), _clock.elapsed());
  // Cleared before _arm, which does nothing while it is set.
  _asking = false;
  _arm();
}

}  // namespace kavro
