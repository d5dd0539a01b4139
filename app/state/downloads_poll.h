#pragma once
// Asking, while the app runs, how often each live link has been downloaded: seldom, and
// less and less often for a link nobody downloads. DownloadsSchedule decides when each link
// is due; DownloadsPoll follows the transfers and asks the service (only one that announces
// download counts) when one is.

#include "transfer_record.h"
#include "transfers_state.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QElapsedTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace kavro {

class TransfersNotifier;

// Per link: first due a first wait (kFirst) after it is seen live, then after twice the last
// wait up to the longest (kLongest); a change of its counts brings the wait back to the
// first. Times are any
// monotonic milliseconds.
class DownloadsSchedule {
 public:
  static constexpr std::chrono::milliseconds kFirst{std::chrono::minutes(1)};
  static constexpr std::chrono::milliseconds kLongest{std::chrono::hours(1)};
  explicit DownloadsSchedule(std::chrono::milliseconds first = kFirst,
                             std::chrono::milliseconds longest = kLongest)
      : _first(first.count()), _longest(longest.count()) {}

  // The links to follow now (the live ones): new ones are scheduled, gone ones forgotten.
  void follow(const QStringList& live, qint64 nowMs);
  // The followed links due at nowMs, in the order they were first followed.
  QStringList due(qint64 nowMs) const;
  // id was asked at nowMs; changed: its counts differed from the last ones.
  void asked(const QString& id, bool changed, qint64 nowMs);
  // How long until the next link is due; nothing when none is followed.
  std::optional<qint64> waitMs(qint64 nowMs) const;

 private:
  struct Entry {
    qint64 dueMs = 0;
    qint64 waitMs = 0;
  };
  qint64 _first, _longest;
  QStringList _order;
  QHash<QString, Entry> _entries;
};

// The live links of state whose counts are worth asking for: ready, not expired, not
// deleted after their last download.
QStringList liveLinks(const TransfersState& state, const Timestamp& now = Timestamp::now());

class DownloadsPoll : public QObject {
  Q_OBJECT

 public:
  // Asks nothing until the service has announced download counts in its plan; looks at the
  // plan again kPlanAgain later when it did not (or could not be asked).
  // first: the schedule's first wait (shorter only in tests).
  explicit DownloadsPoll(TransfersNotifier& transfers, QObject* parent = nullptr,
                         std::chrono::milliseconds first = DownloadsSchedule::kFirst);
  static constexpr std::chrono::milliseconds kPlanAgain{std::chrono::hours(1)};

 private:
  void _changed();
  void _arm();
  QCoro::Task<void> _tick();

  QPointer<TransfersNotifier> _transfers;
  DownloadsSchedule _schedule;
  QTimer _timer;
  QElapsedTimer _clock;
  std::optional<bool> _offered;  // whether the service announces counts; unknown at first
  qint64 _planAskedMs = -1;
  bool _asking = false;
};

}  // namespace kavro
