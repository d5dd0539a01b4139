/*
 * Turns successive transfer states into news for the desktop and paces launcher updates. observe
 * compares each state with the statuses and download counts kept from the previous call, so states
 * must arrive in order. LauncherPacer sends a value at once or holds it until due releases it.
 */
#include "transfers_watch.h"

#include "transfer_rows.h"

#include <algorithm>

namespace kavro {

LauncherProgress combinedProgress(const TransfersState& state) {
  double done = 0, total = 0;
  bool any = false;
  for (const auto& r : state.records) {
    if (!isInProgress(r)) continue;
    any = true;
    const auto it = state.progress.constFind(r.id);
    const auto live =
        it == state.progress.cend() ? std::nullopt : std::optional<LiveProgress>(*it);
    // Weighted by size: 100 bytes at 0.5 and 300 at 1.0 give 350 / 400 = 0.875.
    done += barValue(r, live) * double(r.size);
    total += double(r.size);
  }
  if (!any) return {};
  return {true, total > 0 ? std::clamp(done / total, 0.0, 1.0) : 0.0};
}

TransfersWatch::Step TransfersWatch::observe(const TransfersState& state, bool windowActive) {
  Step step;
  QHash<QString, TransferStatus> now;
  QHash<QString, qint64> started;
  for (const auto& r : state.records) {
    now.insert(r.id, r.status);
    const qint64 downloads = r.downloads ? r.downloads->started : 0;
    started.insert(r.id, downloads);
    // An id not seen before reads as 0, so a record that arrives already downloaded counts too.
    if (_seen && downloads > 0 && _started.value(r.id) == 0)
      step.downloaded.append({r.id, r.name, true, QString()});
    step.active = step.active || isInProgress(r);
    const bool ended = r.status == TransferStatus::ready || r.status == TransferStatus::failed;
    if (!_seen || windowActive || !ended) continue;
    // A record new since the last look counts too: a send that fails before the server
    // knows it may show up failed straight away.
    const auto before = _seen->find(r.id);
    if (before != _seen->end() && *before == r.status) continue;
    const bool ready = r.status == TransferStatus::ready;
    step.notify.append({r.id, r.name, ready, ready ? QString() : r.error.value_or(QString())});
  }
  // Replaced even while the window is active, so an outcome skipped then is not announced later.
  _seen = std::move(now);
  _started = std::move(started);
  step.launcher = combinedProgress(state);
  return step;
}

std::optional<LauncherProgress> LauncherPacer::offer(LauncherProgress value, qint64 nowMs) {
  if (!value.visible) value.fraction = 0;
  if (_last && *_last == value) {
    // Back at the value last sent, so a fraction still held would be stale.
    _pending.reset();
    return std::nullopt;
  }
  // With an interval of 250 and a send at 1000, a new fraction at 1100 is held, waitMs gives 150
  // and due sends it at 1250.
  if (!_last || _last->visible != value.visible || nowMs - _lastAt >= _interval)
    return _sent(value, nowMs);
  _pending = value;
  return std::nullopt;
}

std::optional<LauncherProgress> LauncherPacer::due(qint64 nowMs) {
  if (!_pending || nowMs - _lastAt < _interval) return std::nullopt;
  return _sent(*_pending, nowMs);
}

std::optional<qint64> LauncherPacer::waitMs(qint64 nowMs) const {
  if (!_pending) return std::nullopt;
  return std::max<qint64>(0, _lastAt + _interval - nowMs);
}

LauncherProgress LauncherPacer::_sent(LauncherProgress value, qint64 nowMs) {
  _last = value;
  _lastAt = nowMs;
  _pending.reset();
  return value;
}

}  // namespace kavro
