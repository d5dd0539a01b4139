/*
 * Turns transfer records into the words, bar values and counts a list shows, and carries out the
 * list's clean-up actions. The wording functions only read a record, its live progress and a given
 * time; detailWords falls back on statusWords, and isFinished relies on the next steps worked out
 * in failures.h. The coroutines act through TransfersNotifier: clearFinished selects with
 * isFinished, and sendAgain retires the old record before it sends the same path.
 */
#include "transfer_rows.h"

#include <QLocale>

#include "display_format.h"
#include "failures.h"
#include "link_choices.h"
#include "transfer_id.h"
#include "transfers_notifier.h"

namespace kavro {

bool isInProgress(const TransferRecord& r) {
  return r.status == TransferStatus::preparing || r.status == TransferStatus::uploading;
}

bool isFinished(const TransferRecord& r, const Timestamp& now) {
  return !r.isLive(now) && !isInProgress(r) && !nextSteps(r, now).resume;
}

bool resumeHelps(const TransferRecord& r, const Timestamp& now) { return nextSteps(r, now).resume; }

// Bytes during a live upload, parts otherwise: 30 of 120 bytes gives 0.25, 3 of 10 parts gives
// 0.3. A total of zero reads as full, which also avoids dividing by it.
double barValue(const TransferRecord& r, const std::optional<LiveProgress>& progress) {
  if (progress && progress->phase == TransferPhase::uploading)
    return progress->total == 0 ? 1.0 : double(progress->sent) / double(progress->total);
  return r.chunkCount == 0 ? 1.0 : double(r.doneChunks) / double(r.chunkCount);
}

bool barIndeterminate(const std::optional<LiveProgress>& progress) {
  return progress && progress->phase != TransferPhase::uploading;
}

QString rowDate(const Timestamp& t) {
  // Built once and fixed to US English, so month names do not follow the system's language.
  static const QLocale english(QLocale::English, QLocale::UnitedStates);
  return english.toString(t.toQDateTime().toLocalTime(), QStringLiteral("MMM d HH:mm"));
}

QString statusWords(const TransferRecord& r, const std::optional<LiveProgress>& progress,
                    const Timestamp& now) {
  // The effective status at now is used, not the stored one, so the words can depend on the time
  // given.
  switch (r.effectiveStatus(now)) {
    case TransferStatus::preparing:
      return progress && progress->phase == TransferPhase::hashing
                 ? QStringLiteral("fingerprinting")
                 : QStringLiteral("creating");
    case TransferStatus::uploading:
      // Without progress the rate is passed as 0 and the time as absent, so the line keeps its
      // shape before a speed is known.
      return fmtRate(progress ? progress->bytesPerSecond : 0) + QStringLiteral(" \u00b7 ") +
             fmtDuration(progress && progress->eta
                             ? std::optional<std::chrono::microseconds>(*progress->eta)
                             : std::nullopt) +
             QStringLiteral(" left");
    case TransferStatus::paused:
      return QStringLiteral("%1/%2 parts uploaded").arg(r.doneChunks).arg(r.chunkCount);
    case TransferStatus::ready: {
      const QString downloads = downloadWords(r);
      // Deleted by the service after its last allowed download: it no longer expires.
      if (r.downloads && r.downloads->deleted) return downloads;
      const QString expires = QStringLiteral("expires ") + fmtExpiry(r.expiresAt, now);
      return downloads.isEmpty() ? expires : expires + QStringLiteral(" \u00b7 ") + downloads;
    }
    case TransferStatus::failed:
      return r.error ? *r.error : QStringLiteral("failed");
    case TransferStatus::revoked:
      return QStringLiteral("revoked");
    case TransferStatus::expired:
      return QStringLiteral("expired ") + rowDate(r.expiresAt);
  }
  // Reached only by a status value outside the cases above.
  return {};
}

QString detailWords(const TransferRecord& r, const std::optional<LiveProgress>& progress,
                    const Timestamp& now) {
  switch (r.effectiveStatus(now)) {
    case TransferStatus::uploading:
      // Before the first part lands there is no speed to show, and a transfer another
      // program runs has no live progress here at all: it is simply uploading.
      if (!progress || progress->bytesPerSecond <= 0) return QStringLiteral("uploading");
      if (!progress->eta) return fmtRate(progress->bytesPerSecond);
      // By now both a speed and an eta exist, so statusWords has no gap to fill with a
      // placeholder.
      return statusWords(r, progress, now);
    case TransferStatus::revoked:
      return QStringLiteral("the link no longer works");
    case TransferStatus::expired:
      return QStringLiteral("the link ended ") + rowDate(r.expiresAt);
    default:
      return statusWords(r, progress, now);
  }
}

QString countLine(const TransfersState& state, const Timestamp& now) {
  if (state.records.isEmpty()) return QStringLiteral("Nothing sent yet.");
  int live = 0, active = 0;
  for (const auto& r : state.records) {
    // A bool adds 0 or 1; a record that is neither live nor in progress shows up in the total
    // alone.
    live += r.isLive(now);
    active += isInProgress(r);
  }
  return QStringLiteral("%1 live \u00b7 %2 in progress \u00b7 %3 total")
      .arg(live)
      .arg(active)
      .arg(state.records.size());
}

QCoro::Task<int> clearFinished(TransfersNotifier& transfers,
                               std::function<void(int done, int total)> onForgotten) {
  const auto records =
      transfers.value().value() ? transfers.value().value()->records : QList<TransferRecord>{};
  // One moment serves the whole pass, so every record is judged against the same time.
  const Timestamp now = Timestamp::now();
  QStringList ids;
  for (const auto& r : records)
    if (isFinished(r, now)) ids.append(r.id);
  if (ids.isEmpty()) co_return 0;
  co_return co_await transfers.removeMany(ids, std::move(onForgotten));
}

QCoro::Task<void> retire(TransfersNotifier& transfers, QString id) {
  const auto& state = transfers.value().value();
  const auto record = state ? state->byId(id) : std::nullopt;
  // Checked before any request: an id no longer listed, or one with an operation running, leaves
  // everything as it is.
  if (!record || transfers.isRunning(id)) co_return;
  // A temporary id has nothing at the service to delete, and a revoked transfer is already ended
  // there, so both go straight to removal.
  if (!isTemporaryId(id) && record->status != TransferStatus::revoked) {
    try {
      co_await transfers.revoke(id);
    } catch (...) {
      // Unreachable or refused: it lapses there at its expiry; the list lets go of it all
      // the same.
    }
  }
  co_await transfers.remove(id);
}

QCoro::Task<void> sendAgain(TransfersNotifier& transfers, QString id) {
  const auto& state = transfers.value().value();
  const auto record = state ? state->byId(id) : std::nullopt;
  if (!record || transfers.isRunning(id)) co_return;
  const QString path = record->path;
  // Awaited to its end, so the old record is gone before the new transfer starts; an error from
  // the removal leaves here and nothing is sent.
  co_await retire(transfers, id);
  co_await transfers.send(path);
}

}  // namespace kavro
