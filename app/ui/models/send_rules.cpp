/*
 * Decides what the Send page shows, through functions that keep no state: they take records, live
 * progress, the time and a few flags, and return plain values. currentTransfer() picks the record,
 * and transferView() passes it through sendPhase() to get the words, the bar and the buttons. The
 * rest supply the confirmation question, the plan facts, the outcome of a drop and the line about
 * interrupted transfers.
 */
#include "send_rules.h"

#include "display_format.h"
#include "failures.h"
#include "transfer_rows.h"

namespace kavro::ui {

namespace {

// Read only for the wording of the size line; the part count beside it comes from the record.
constexpr qint64 kPartSize = 8388608;
const QString kDot = QStringLiteral("  \u00b7  ");

}  // namespace

// The first match wins, so the order of the records decides between several candidates. Paused,
// failed and ready transfers qualify; one created exactly at sessionStart does not.
std::optional<TransferRecord> currentTransfer(const QList<TransferRecord>& records,
                                              const Timestamp& sessionStart,
                                              const QSet<QString>& dismissed) {
  for (const auto& r : records)
    if (r.created > sessionStart && !dismissed.contains(r.id) &&
        r.status != TransferStatus::revoked)
      return r;
  return std::nullopt;
}

// Live progress outranks the stored status: a record marked paused whose progress says hashing
// reads as hashing.
SendPhase sendPhase(const TransferRecord& r, const std::optional<LiveProgress>& progress) {
  if (progress) {
    switch (progress->phase) {
      case TransferPhase::hashing: return SendPhase::hashing;
      case TransferPhase::creating: return SendPhase::creating;
      case TransferPhase::uploading: return SendPhase::uploading;
      case TransferPhase::finishing: return SendPhase::finishing;
    }
  }
  if (r.status == TransferStatus::paused) return SendPhase::paused;
  if (r.status == TransferStatus::failed) return SendPhase::failed;
  // Whatever is left reads as uploading, even a ready record, for which currentReady() tells the
  // page to show the link card.
  return SendPhase::uploading;
}

TransferView transferView(const TransferRecord& r, const std::optional<LiveProgress>& progress,
                          const QString& apiHost, const Timestamp& now) {
  TransferView v;
  v.phase = sendPhase(r, progress);
  switch (v.phase) {
    case SendPhase::hashing:
      v.title = QStringLiteral("Reading and fingerprinting\u2026");
      v.subtitle = QStringLiteral("SHA-256 of the whole file, so the receiver can verify it.");
      break;
    case SendPhase::creating:
      v.title = QStringLiteral("Creating the transfer\u2026");
      v.subtitle = QStringLiteral("Asking ") + apiHost +
                   QStringLiteral(" for upload slots. The key stays here.");
      break;
    case SendPhase::finishing:
      v.title = QStringLiteral("Sealing\u2026");
      v.subtitle = QStringLiteral("Telling the server every part is in place.");
      break;
    case SendPhase::paused:
      v.title = QStringLiteral("Paused");
      v.subtitle = QStringLiteral("%1 of %2 parts are already on the server.")
                       .arg(r.doneChunks)
                       .arg(r.chunkCount);
      break;
    case SendPhase::failed:
      v.title = QStringLiteral("Stopped");
      v.subtitle = r.error ? *r.error : QStringLiteral("Something went wrong.");
      v.subtitleIsError = true;
      break;
    case SendPhase::uploading:
      v.title = QStringLiteral("Encrypting and uploading");
      // Progress may be missing here because sendPhase() falls back to uploading; sent and rate
      // then count as 0 and the time left is passed as unknown.
      v.subtitle = fmtBytes(progress ? progress->sent : 0) + QStringLiteral(" of ") +
                   fmtBytes(r.size) + kDot + fmtRate(progress ? progress->bytesPerSecond : 0) +
                   kDot +
                   fmtDuration(progress && progress->eta
                                   ? std::optional<std::chrono::microseconds>(*progress->eta)
                                   : std::nullopt) +
                   QStringLiteral(" left");
      break;
  }
  v.barIndeterminate = barIndeterminate(progress);
  v.barValue = barValue(r, progress);
  v.sizeLine = fmtBytes(r.size) + kDot + QString::number(r.chunkCount) +
               QStringLiteral(" parts of ") + fmtBytes(kPartSize);

  const bool active = isInProgress(r);
  v.showPause = active;
  // In the other phases of an active transfer the button stays visible but disabled;
  // pauseCurrent() checks this flag again.
  v.pauseEnabled = active && v.phase == SendPhase::uploading;
  const NextSteps steps = nextSteps(r, now);
  v.showResume = steps.resume;
  v.showSendAgain = steps.sendAgain;
  // Remove and Cancel are exact opposites, so one of them is always shown. A failed transfer that
  // can resume gets Cancel; one that cannot gets Remove.
  v.showRemove = r.status == TransferStatus::failed && !steps.resume;
  v.showCancel = !v.showRemove;
  v.showSendAnother = !active;
  v.cancelLabel = active ? QStringLiteral("Cancel") : QStringLiteral("Discard");
  return v;
}

RevokeQuestion revokeQuestion(bool ready) {
  if (ready)
    return {QStringLiteral("Revoke this link?"),
            QStringLiteral("The file is deleted from the server right away. Anyone who has "
                           "the link will see \u201cnot found\u201d.")};
  return {QStringLiteral("Cancel this transfer?"),
          QStringLiteral("Parts already uploaded are deleted from the server. You can start "
                         "again any time.")};
}

// The days and sizes are fixed words chosen by plus, not read from the plan the service announces.
QList<Fact> facts(bool plus) {
  return {
      {QStringLiteral("lock"), QStringLiteral("End-to-end encrypted"),
       QStringLiteral("XChaCha20-Poly1305, key only in the link")},
      {QStringLiteral("clock"),
       plus ? QStringLiteral("Link lives 30 days") : QStringLiteral("Link lives 7 days"),
       QStringLiteral("Then the file is gone from the server")},
      {QStringLiteral("ruler"), plus ? QStringLiteral("Up to 50 GB") : QStringLiteral("Up to 2 GB"),
       plus ? QStringLiteral("Halcyra Plus") : QStringLiteral("Free \u00b7 sign in for 50 GB")},
  };
}

// At most one of the two results is set; with several paths not even the first is sent.
DropOutcome dropOutcome(const QStringList& paths) {
  if (paths.isEmpty()) return {};
  if (paths.size() == 1) return {paths.front(), std::nullopt};
  return {std::nullopt, oneFileNotice};
}

// Walks the records, so ids come out in record order and an id without a record drops out. With a,
// b and c interrupted, a still paused, b resumed and c gone, the result is just a.
QStringList stillInterrupted(const QList<TransferRecord>& records, const QStringList& interrupted,
                             const Timestamp& now) {
  QStringList ids;
  for (const auto& r : records)
    if (interrupted.contains(r.id) && r.effectiveStatus(now) == TransferStatus::paused)
      ids.append(r.id);
  return ids;
}

QString interruptedLine(qsizetype count) {
  if (count <= 0) return {};
  if (count == 1) return QStringLiteral("1 transfer was interrupted.");
  return QStringLiteral("%1 transfers were interrupted.").arg(count);
}

}  // namespace kavro::ui
