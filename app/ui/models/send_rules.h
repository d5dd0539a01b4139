#pragma once
// What the Send page shows, decided from the transfers state alone: which transfer is the
// page's current one, how its phase reads, which controls it offers, the plan facts, and
// what a drop does. Plain functions over values, so every rule is testable without a view.

#include "transfers_state.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace kavro::ui {

// The newest record of this run (created strictly after sessionStart) that was neither
// dismissed nor revoked. records: newest first, as the controller publishes them.
std::optional<TransferRecord> currentTransfer(const QList<TransferRecord>& records,
                                              const Timestamp& sessionStart,
                                              const QSet<QString>& dismissed);

// The step a transfer is in as the page names it: the live progress's phase while an
// operation runs, else paused, failed, or uploading.
enum class SendPhase { hashing, creating, uploading, finishing, paused, failed };

SendPhase sendPhase(const TransferRecord& r, const std::optional<LiveProgress>& progress);

// Everything the view of a transfer that is not ready shows and offers.
struct TransferView {
  SendPhase phase = SendPhase::uploading;
  QString title;
  QString subtitle;
  bool subtitleIsError = false;  // the failed phase's sentence
  double barValue = 0;           // 0…1, unless indeterminate
  bool barIndeterminate = false;
  QString sizeLine;              // "20.0 MB  ·  3 parts of 8.00 MB"
  bool showPause = false;        // while preparing or uploading
  bool pauseEnabled = false;     // only while parts are uploading
  bool showResume = false;       // paused, or failed where a new attempt can succeed
  bool showSendAgain = false;    // failed for good: the same file as a new transfer
  bool showRemove = false;       // failed for good: "Remove from list" instead of Discard
  bool showSendAnother = false;  // when not active
  bool showCancel = true;        // unless showRemove
  QString cancelLabel;           // "Cancel" while active, "Discard" otherwise
};

// apiHost: the host of the transfer API, named while the transfer is created there.
TransferView transferView(const TransferRecord& r, const std::optional<LiveProgress>& progress,
                          const QString& apiHost, const Timestamp& now = Timestamp::now());

// The question asked before a revoke: the link card's "Revoke link" asks about the link,
// the running or stopped transfer's "Cancel"/"Discard" about the transfer.
struct RevokeQuestion {
  QString title;
  QString body;
};
RevokeQuestion revokeQuestion(bool ready);

struct Fact {
  QString icon;  // "lock", "clock", "ruler"
  QString title;
  QString subtitle;
};
QList<Fact> facts(bool plus);

// What a drop of these items does: nothing, send the one item, or refuse with the notice.
struct DropOutcome {
  std::optional<QString> send;
  std::optional<QString> notice;
};
DropOutcome dropOutcome(const QStringList& paths);

inline const QString oneFileNotice = QStringLiteral("One file at a time \u2014 zip a folder first.");

// The transfers the last run left unfinished (interrupted: their ids) that are still
// paused, in the order of records; an expired or resumed one no longer counts.
QStringList stillInterrupted(const QList<TransferRecord>& records, const QStringList& interrupted,
                             const Timestamp& now = Timestamp::now());
// The line above the drop zone that offers them: "1 transfer was interrupted.",
// "3 transfers were interrupted.", or empty for none.
QString interruptedLine(qsizetype count);

}  // namespace kavro::ui
