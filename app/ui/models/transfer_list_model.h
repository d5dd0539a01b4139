#pragma once
// The Transfers page's list: one row per record in the order of the transfers state, each
// row already read out (sub-line, status, actions, bar), plus the page's count line and
// whether "Clear finished" is offered.
//
// Rows are kept by record id: a new state changes only the rows whose view changed
// (dataChanged for each), inserts and removes rows for records that came and went, and
// resets only when records changed places. So a progress tick repaints one row, and a
// hovered row keeps its hover. Expiry is judged against the clock at each rebuild, and a
// timer rebuilds by itself when a shown record reaches its expiry.

#include "transfers_state.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <optional>

namespace kavro {
class TransfersNotifier;
}

namespace kavro::ui {

// One row as the page draws it.
struct TransferRowView {
  QString id;
  QString name;
  QString subLine;  // size  ·  date  ·  status words
  TransferStatus status = TransferStatus::preparing;  // the effective status
  bool dimmed = false;          // revoked or expired: drawn at 60 %, icon muted
  bool subLineIsError = false;  // failed
  // The actions offered; exactly one of revoke and remove is.
  bool copyLink = false;
  bool pause = false;
  bool resume = false;
  bool sendAgain = false;
  bool revoke = false;
  bool remove = false;
  bool showBar = false;  // in progress or resumable
  double barValue = 0;
  bool barIndeterminate = false;

  friend bool operator==(const TransferRowView&, const TransferRowView&) = default;
};

TransferRowView transferRow(const TransferRecord& r, const std::optional<LiveProgress>& progress,
                            const Timestamp& now = Timestamp::now());
// Whether any record would be removed by "Clear finished".
bool anyFinished(const QList<TransferRecord>& records, const Timestamp& now = Timestamp::now());
// The first moment after now at which one of the records turns expired on the page (a
// ready, paused or failed record reaching its expiresAt); absent when none will.
std::optional<Timestamp> nextExpiry(const QList<TransferRecord>& records, const Timestamp& now);

class TransferListModel : public QAbstractListModel {
  Q_OBJECT
  // "Nothing sent yet." or "1 live · 1 in progress · 3 total".
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY summaryChanged)
  Q_PROPERTY(int count READ count NOTIFY summaryChanged)
  // Offered while any record is finished and no clearing runs.
  Q_PROPERTY(bool canClearFinished READ canClearFinished NOTIFY summaryChanged)
  // While "Clear finished" forgets the secrets of the rows it removed: "Clearing 120 of
  // 2000…"; empty otherwise.
  Q_PROPERTY(QString clearingLine READ clearingLine NOTIFY summaryChanged)

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    NameRole,
    SubLineRole,
    StatusRole,  // effective status, by name
    DimmedRole,
    SubLineIsErrorRole,
    CopyLinkRole,
    PauseRole,
    ResumeRole,
    SendAgainRole,
    RevokeRole,
    RemoveRole,
    ShowBarRole,
    BarValueRole,
    BarIndeterminateRole,
  };

  explicit TransferListModel(QObject* parent = nullptr);
  ~TransferListModel() override;

  // Follows the controller from now on; until then the list is empty.
  void attach(TransfersNotifier& transfers);
  // Shows state as it reads at now, changing only what changed.
  void show(const TransfersState& state, const Timestamp& now = Timestamp::now());

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  const TransferRowView& row(int i) const { return _rows[i]; }

  QString subtitle() const { return _subtitle; }
  int count() const { return int(_rows.size()); }
  bool canClearFinished() const { return _canClearFinished && !_clearing; }
  QString clearingLine() const;
  // When the expiry timer fires next; absent while it is stopped.
  std::optional<Timestamp> refreshAt() const { return _refreshAt; }

  // The row actions. Their outcomes show through the transfers state; failures are not
  // shown (a failed resume marks the record failed itself).
  Q_INVOKABLE void pause(const QString& id);
  Q_INVOKABLE void resume(const QString& id);
  Q_INVOKABLE void sendAgain(const QString& id);
  Q_INVOKABLE void revoke(const QString& id);
  Q_INVOKABLE void remove(const QString& id);
  // Asks for the whole link; linkReady follows when there is one and the row is still listed.
  Q_INVOKABLE void copyLink(const QString& id);
  Q_INVOKABLE void clearFinished();

 signals:
  void summaryChanged();
  void linkReady(const QString& id, const QString& link);

 private:
  void _rebuild();
  const TransferRowView* _row(const QString& id) const;
  void _apply(QList<TransferRowView> rows);
  void _scheduleExpiry(const QList<TransferRecord>& records, const Timestamp& now);
  QCoro::Task<void> _copyLink(QString id);
  QCoro::Task<void> _clearFinished();

  QPointer<TransfersNotifier> _transfers;
  TransfersState _state;
  QList<TransferRowView> _rows;
  QString _subtitle;
  bool _canClearFinished = false;
  bool _clearing = false;
  int _cleared = 0, _clearingTotal = 0;
  QTimer _expiry;
  std::optional<Timestamp> _refreshAt;
};

}  // namespace kavro::ui
