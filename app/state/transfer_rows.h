#pragma once
// How a list of transfers reads to a person: which records are live, in progress or
// finished, the words beside each status, the date of a row and the list's count line.
// Shared by every front end that lists transfers, so they read the same.

#include "transfers_state.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kavro {

class TransfersNotifier;

bool isInProgress(const TransferRecord& r);
// Neither live, nor in progress, nor resumable: revoked, past its expiry, or failed for
// good (a resume cannot help it).
bool isFinished(const TransferRecord& r, const Timestamp& now = Timestamp::now());
// Whether `resume` is r's next step: paused, or failed in a way a new attempt can mend
// (not a transfer the server never made, not one whose file changed or key is gone);
// nextSteps (failures.h) gives the other steps too.
bool resumeHelps(const TransferRecord& r, const Timestamp& now = Timestamp::now());
// What the Transfers page's row says after its size and date: "fingerprinting",
// "1.50 MB/s · 2m 3s left" ("— · — left" before a speed is known), "3/10 parts
// uploaded", "expires in 2 days" (and its downloads: "· downloaded 2× · 1 download left";
// only those once the service deleted it after its last download), the failure sentence, "revoked", "expired Dec 1 14:05".
QString statusWords(const TransferRecord& r, const std::optional<LiveProgress>& progress,
                    const Timestamp& now = Timestamp::now());
// The same for a list that already names the status in a column of its own (ferrow list):
// "uploading" while no speed is known (or another program runs the upload), "the link no
// longer works" (revoked), "the link ended Dec 1 14:05" (expired), else statusWords.
QString detailWords(const TransferRecord& r, const std::optional<LiveProgress>& progress,
                    const Timestamp& now = Timestamp::now());
// What a progress bar of the record shows: sent ÷ total while parts are uploading under
// live progress, else the parts done ÷ all parts; 1 when there is nothing to divide by.
double barValue(const TransferRecord& r, const std::optional<LiveProgress>& progress);
// A running step that has no fraction to show (hashing, creating, finishing) sweeps instead.
bool barIndeterminate(const std::optional<LiveProgress>& progress);
// "Dec 15 09:30" in local time (en_US month names).
QString rowDate(const Timestamp& t);
// "Nothing sent yet." or "1 live · 1 in progress · 3 total"
QString countLine(const TransfersState& state, const Timestamp& now = Timestamp::now());
// Removes the finished records, all in one change of the list; resumable and live ones
// stay. onForgotten follows the forgetting of their secrets. Yields how many were removed.
QCoro::Task<int> clearFinished(TransfersNotifier& transfers,
                               std::function<void(int done, int total)> onForgotten = {});
// An ended transfer leaves the list: deleted from the service first where it was made
// there (so it no longer counts against the plan's live links; a failure to do so does not
// keep it listed), then removed. Nothing while an operation runs for it.
QCoro::Task<void> retire(TransfersNotifier& transfers, QString id);
// "Send again": the record's file as a new transfer, after the ended record is retired.
// Fails as send does.
QCoro::Task<void> sendAgain(TransfersNotifier& transfers, QString id);

}  // namespace kavro
