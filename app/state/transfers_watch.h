#pragma once
// What the desktop outside the window hears about the user's transfers, decided from the
// published state alone: which transfers just became ready or failed (a notification when
// the window is not active), whether any transfer is active (the sleep inhibitor), and the
// combined progress the launcher shows. Nothing here talks to the desktop; TransfersDesktop
// carries the decisions out.

#include "transfers_state.h"

#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace kavro {

// A transfer that has just become ready or failed.
struct TransferOutcome {
  QString id;
  QString name;
  bool ready = false;  // else failed
  QString error;       // the record's sentence, for a failure

  friend bool operator==(const TransferOutcome&, const TransferOutcome&) = default;
};

// What the launcher entry shows: hidden, or a fraction 0..1.
struct LauncherProgress {
  bool visible = false;
  double fraction = 0;  // 0 whenever hidden, so equal states compare equal

  friend bool operator==(const LauncherProgress&, const LauncherProgress&) = default;
};

// Bytes done ÷ bytes of the transfers preparing or uploading, each as far as its progress
// bar is; hidden when none is.
LauncherProgress combinedProgress(const TransfersState& state);

class TransfersWatch {
 public:
  struct Step {
    QList<TransferOutcome> notify;  // to tell the user about, in list order
    // Links downloaded for the first time since the last look (ready, no error), whether
    // the window is active or not: the sender hears of it even while looking elsewhere in
    // the app.
    QList<TransferOutcome> downloaded;
    bool active = false;            // a transfer is preparing or uploading
    LauncherProgress launcher;
  };

  // The state after a change, and whether the window was active at that moment. The first
  // state seen is what the program started with: nothing in it is news.
  Step observe(const TransfersState& state, bool windowActive);

 private:
  std::optional<QHash<QString, TransferStatus>> _seen;
  QHash<QString, qint64> _started;  // downloads started, as last seen
};

// Keeps launcher updates to a few a second: a change of visibility goes out at once, a new
// fraction at most once per interval, and the latest held-back fraction when the interval
// has passed (the caller asks again after waitMs). Times are any monotonic milliseconds.
class LauncherPacer {
 public:
  explicit LauncherPacer(std::chrono::milliseconds interval) : _interval(interval.count()) {}

  // What to send now for a new value, if anything.
  std::optional<LauncherProgress> offer(LauncherProgress value, qint64 nowMs);
  // The held-back value, once its time has come.
  std::optional<LauncherProgress> due(qint64 nowMs);
  // How long until the held-back value is due; nothing when none is held back.
  std::optional<qint64> waitMs(qint64 nowMs) const;

 private:
  LauncherProgress _sent(LauncherProgress value, qint64 nowMs);

  qint64 _interval;
  std::optional<LauncherProgress> _last;
  qint64 _lastAt = 0;
  std::optional<LauncherProgress> _pending;
};

}  // namespace kavro
