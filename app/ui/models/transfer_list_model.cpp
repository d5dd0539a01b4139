/*
 * Turns the published transfers state into the rows of a list view and keeps them current with as
 * few model changes as it can. A change from the notifier leads through _rebuild() to show(),
 * which computes the rows, merges them by id into the present ones, updates the summary and sets a
 * timer for the next expiry; the timer leads back to _rebuild(), since an expiry changes rows
 * without any new state. User actions go the other way, to the notifier, and their effects return
 * as a new state.
 */
#include "transfer_list_model.h"

#include "display_format.h"
#include "transfer_rows.h"
#include "transfers_notifier.h"

#include <QSet>

#include <algorithm>

namespace kavro::ui {

namespace {

// How long the expiry timer sleeps at most before looking again (QTimer counts in int
// milliseconds; links live up to 30 days).
constexpr qint64 kLongestSleepMs = 3600 * 1000;

// The statuses whose expiry nextExpiry() waits for. It is given the stored status, not the
// effective one.
bool showsExpiry(TransferStatus status) {
  return status == TransferStatus::ready || status == TransferStatus::paused ||
         status == TransferStatus::failed;
}

// Every action's outcome shows through the transfers state, never through its error.
template <typename T>
QCoro::Task<void> quietly(QCoro::Task<T> task) {
  // The task is a by-value parameter, so this frame owns it until it ends. Awaiting it here brings
  // its exception into this try block, and a result is dropped.
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

}  // namespace

// One now serves the whole row, so the status, the words and the offered actions cannot disagree
// about whether the transfer has expired.
TransferRowView transferRow(const TransferRecord& r, const std::optional<LiveProgress>& progress,
                            const Timestamp& now) {
  TransferRowView v;
  v.id = r.id;
  v.name = r.name;
  v.status = r.effectiveStatus(now);
  v.subLine = fmtBytes(r.size) + QStringLiteral("  \u00b7  ") + rowDate(r.created) +
              QStringLiteral("  \u00b7  ") + statusWords(r, progress, now);
  v.dimmed = v.status == TransferStatus::revoked || v.status == TransferStatus::expired;
  v.subLineIsError = v.status == TransferStatus::failed;
  const NextSteps steps = nextSteps(r, now);
  v.copyLink = r.isLive(now);
  v.pause = v.status == TransferStatus::uploading;
  v.resume = steps.resume;
  v.sendAgain = steps.sendAgain;
  v.remove = isFinished(r, now);
  // The complement of remove, so a row offers exactly one of the two.
  v.revoke = !v.remove;
  // A transfer that can be resumed keeps its bar even though nothing is running. Without a bar the
  // two bar fields stay at their defaults.
  v.showBar = isInProgress(r) || steps.resume;
  if (v.showBar) {
    v.barValue = barValue(r, progress);
    v.barIndeterminate = barIndeterminate(progress);
  }
  return v;
}

bool anyFinished(const QList<TransferRecord>& records, const Timestamp& now) {
  return std::any_of(records.begin(), records.end(),
                     [&](const TransferRecord& r) { return isFinished(r, now); });
}

// Finds the earliest expiry that is not yet past; one equal to now still counts. With now at 100
// and expiries at 90, 100 and 150 the result is 100, and the timer then fires a millisecond later.
// Empty when nothing is left to wait for.
std::optional<Timestamp> nextExpiry(const QList<TransferRecord>& records, const Timestamp& now) {
  std::optional<Timestamp> next;
  for (const auto& r : records)
    if (showsExpiry(r.status) && !(r.expiresAt < now) && (!next || r.expiresAt < *next))
      next = r.expiresAt;
  return next;
}

TransferListModel::TransferListModel(QObject* parent) : QAbstractListModel(parent) {
  _expiry.setSingleShot(true);
  connect(&_expiry, &QTimer::timeout, this, &TransferListModel::_rebuild);
}

TransferListModel::~TransferListModel() = default;

void TransferListModel::attach(TransfersNotifier& transfers) {
  _transfers = &transfers;
  connect(&transfers, &TransfersNotifier::changed, this, &TransferListModel::_rebuild);
  // Shows what was published before the connection was made; without this the list would stay
  // empty until the next change.
  _rebuild();
}

void TransferListModel::_rebuild() {
  // The last published state, also while reloading or after an error that kept it; an
  // empty list during the first load.
  const auto& value = _transfers ? _transfers->value().value() : std::nullopt;
  show(value ? *value : TransfersState{});
}

// The rows are applied before the summary is announced, so a listener to summaryChanged already
// finds the new rows. The same now is used for rows, summary and timer.
void TransferListModel::show(const TransfersState& state, const Timestamp& now) {
  _state = state;
  QList<TransferRowView> rows;
  rows.reserve(state.records.size());
  for (const auto& r : state.records) {
    const auto p = state.progress.constFind(r.id);
    rows.append(transferRow(r, p == state.progress.constEnd() ? std::nullopt
                                                              : std::optional<LiveProgress>(*p),
                            now));
  }
  _apply(std::move(rows));

  const QString subtitle = countLine(state, now);
  const bool canClear = anyFinished(state.records, now);
  if (subtitle != _subtitle || canClear != _canClearFinished) {
    _subtitle = subtitle;
    _canClearFinished = canClear;
    emit summaryChanged();
  }
  _scheduleExpiry(state.records, now);
}

// Removes, then inserts, then compares, so that views can keep their position and their delegates.
// From A, B, C to D, A, C: B is removed, D is inserted at 0, and the ids match. From A, B to B, A
// nothing leaves or enters, the order still differs, and the model is reset.
void TransferListModel::_apply(QList<TransferRowView> rows) {
  const auto ids = [](const QList<TransferRowView>& list) {
    QStringList out;
    out.reserve(list.size());
    for (const auto& v : list) out.append(v.id);
    return out;
  };
  const QStringList wanted = ids(rows);
  if (ids(_rows) != wanted) {
    const QSet<QString> wantedSet(wanted.begin(), wanted.end());
    // Many rows leaving at once (Clear finished): one reset costs the views far less than
    // a removal each.
    const auto leaving = std::count_if(_rows.begin(), _rows.end(), [&](const TransferRowView& v) {
      return !wantedSet.contains(v.id);
    });
    // Up to 32 leaving rows are removed one by one; from 33 on the model is reset. The return is
    // needed because rows has been moved from.
    if (leaving > 32) {
      beginResetModel();
      _rows = std::move(rows);
      endResetModel();
      return;
    }
    // Runs from the end, so that a removal does not shift the rows still to be visited. Each
    // change stands between its begin and end call, which Qt requires to keep views and persistent
    // indexes right.
    for (int i = int(_rows.size()) - 1; i >= 0; --i) {
      if (wantedSet.contains(_rows[i].id)) continue;
      beginRemoveRows({}, i, i);
      _rows.removeAt(i);
      endRemoveRows();
    }
    QSet<QString> present;
    for (const auto& v : _rows) present.insert(v.id);
    for (int i = 0; i < rows.size(); ++i) {
      if (present.contains(rows[i].id)) continue;
      // New records come in at their place; the kept ones keep their order.
      const int at = std::min<int>(i, int(_rows.size()));
      beginInsertRows({}, at, at);
      _rows.insert(at, rows[i]);
      endInsertRows();
    }
    if (ids(_rows) != wanted) {
      // Records changed places: rare enough to rebuild the views.
      beginResetModel();
      _rows = std::move(rows);
      endResetModel();
      return;
    }
  }
  // From here on both lists hold the same ids in the same order, so equal positions mean the same
  // transfer. Only rows that differ are announced, and dataChanged without a role list covers all
  // roles.
  for (int i = 0; i < rows.size(); ++i) {
    if (_rows[i] == rows[i]) continue;
    _rows[i] = rows[i];
    emit dataChanged(index(i), index(i));
  }
}

void TransferListModel::_scheduleExpiry(const QList<TransferRecord>& records,
                                        const Timestamp& now) {
  // With nothing left to expire, the timer is stopped, so a time set for an earlier state does not
  // fire.
  _refreshAt = nextExpiry(records, now);
  if (!_refreshAt) {
    _expiry.stop();
    return;
  }
  // One millisecond past the expiry, so the rebuild finds it passed.
  const qint64 ms = (_refreshAt->usecs - now.usecs) / 1000 + 1;
  // The cap is applied before the cast, as 30 days are 2,592,000,000 ms, more than an int holds.
  // Waking early is harmless: the rebuild finds the expiry still ahead and sets the timer again,
  // so one three hours away is reached in steps of an hour.
  _expiry.start(int(std::min(ms, kLongestSleepMs)));
}

int TransferListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: Qt asks for the children of a row with a valid parent, and a row has none.
  return parent.isValid() ? 0 : int(_rows.size());
}

QVariant TransferListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= _rows.size()) return {};
  const auto& v = _rows[index.row()];
  switch (role) {
    case IdRole: return v.id;
    case Qt::DisplayRole:
    case NameRole: return v.name;
    case SubLineRole: return v.subLine;
    case StatusRole: return statusName(v.status);
    case DimmedRole: return v.dimmed;
    case SubLineIsErrorRole: return v.subLineIsError;
    case CopyLinkRole: return v.copyLink;
    case PauseRole: return v.pause;
    case ResumeRole: return v.resume;
    case SendAgainRole: return v.sendAgain;
    case RevokeRole: return v.revoke;
    case RemoveRole: return v.remove;
    case ShowBarRole: return v.showBar;
    case BarValueRole: return v.barValue;
    case BarIndeterminateRole: return v.barIndeterminate;
  }
  return {};
}

// The names by which QML delegates read the roles; renaming one here breaks the bindings that use
// it.
QHash<int, QByteArray> TransferListModel::roleNames() const {
  return {{IdRole, "recordId"},
          {NameRole, "name"},
          {SubLineRole, "subLine"},
          {StatusRole, "status"},
          {DimmedRole, "dimmed"},
          {SubLineIsErrorRole, "subLineIsError"},
          {CopyLinkRole, "offersCopyLink"},
          {PauseRole, "offersPause"},
          {ResumeRole, "offersResume"},
          {SendAgainRole, "offersSendAgain"},
          {RevokeRole, "offersRevoke"},
          {RemoveRole, "offersRemove"},
          {ShowBarRole, "showBar"},
          {BarValueRole, "barValue"},
          {BarIndeterminateRole, "barIndeterminate"}};
}

// The pointer goes into _rows and is good only until the rows next change, so callers use it at
// once and do not keep it. An unknown id gives nullptr.
const TransferRowView* TransferListModel::_row(const QString& id) const {
  for (const auto& v : _rows)
    if (v.id == id) return &v;
  return nullptr;
}

// Each action only where its row offers it: a press through the accessibility interface
// reaches a control that is shown disabled or hidden.
void TransferListModel::pause(const QString& id) {
  if (const auto* v = _row(id); v && v->pause && _transfers) _transfers->pause(id);
}

void TransferListModel::resume(const QString& id) {
  if (const auto* v = _row(id); v && v->resume && _transfers) quietly(_transfers->resume(id));
}

void TransferListModel::sendAgain(const QString& id) {
  // The kavro:: qualifier is needed, because inside the class the member of the same name hides
  // the free function.
  if (const auto* v = _row(id); v && v->sendAgain && _transfers)
    quietly(kavro::sendAgain(*_transfers, id));
}

void TransferListModel::revoke(const QString& id) {
  // At once: this page asks for no confirmation.
  if (_transfers) quietly(_transfers->revoke(id));
}

void TransferListModel::remove(const QString& id) {
  if (_transfers) quietly(_transfers->remove(id));
}

void TransferListModel::clearFinished() {
  if (canClearFinished() && _transfers) _clearFinished();
}

QCoro::Task<void> TransferListModel::_clearFinished() {
  const QPointer<TransferListModel> self(this);
  // Both pointers are local copies in the coroutine's frame, so that neither depends on the model
  // still existing after a suspension.
  const QPointer<TransfersNotifier> transfers = _transfers;
  _clearing = true;
  // Reset before the first signal, so a second clearing does not begin with the numbers of the
  // last one.
  _cleared = _clearingTotal = 0;
  emit summaryChanged();
  // Called with the progress while the clearing runs, possibly after the model has been destroyed,
  // hence the check of self on each call.
  const auto onForgotten = [self](int done, int total) {
    if (!self) return;
    self->_cleared = done;
    self->_clearingTotal = total;
    emit self->summaryChanged();
  };
  try {
    co_await kavro::clearFinished(*transfers, onForgotten);
  } catch (...) {
    // What could not be removed stays listed, and can be cleared again.
  }
  if (!self) co_return;
  // Reached after success and failure alike, so the clearing line goes away in both cases.
  _clearing = false;
  emit summaryChanged();
}

QString TransferListModel::clearingLine() const {
  if (!_clearing) return {};
  // The total is zero until the first progress report; after that the line reads, for example,
  // "Clearing 3 of 12…".
  if (_clearingTotal == 0) return QStringLiteral("Clearing\u2026");
  return QStringLiteral("Clearing %1 of %2\u2026").arg(_cleared).arg(_clearingTotal);
}

void TransferListModel::copyLink(const QString& id) { _copyLink(id); }

// The id is taken by value because the coroutine uses it after a suspension, when the caller's
// string may no longer exist.
QCoro::Task<void> TransferListModel::_copyLink(QString id) {
  const QPointer<TransferListModel> self(this);
  const QPointer<TransfersNotifier> transfers = _transfers;
  if (!transfers) co_return;
  std::optional<QString> link;
  try {
    link = co_await transfers->shareLink(id);
  } catch (...) {
    co_return;  // the key is missing from the keychain: nothing to copy
  }
  if (!self || !link) co_return;
  // The row may have left the list while the link was being fetched; its link is then not
  // announced.
  const bool listed = std::any_of(self->_rows.begin(), self->_rows.end(),
                                  [&](const TransferRowView& v) { return v.id == id; });
  if (listed) emit self->linkReady(id, *link);
}

}  // namespace kavro::ui
