#pragma once
// The controller of the user's transfers: it owns the published TransfersState, turns a
// file path into a share link, and pauses, resumes, revokes and removes transfers.
//
// Life of a record (index = transfers.json):
//   send:   preparing (temporary id) ─created on the server─▶ uploading ─▶ ready
//                 │ cancelled after hashing: dropped         │ cancelled: paused
//                 └ error: failed (not saved yet)            └ error: failed
//   resume: paused|failed ─▶ uploading ─▶ ready | paused | failed
//   revoke: any ─▶ revoked (final, also against an upload still running)
//   start:  preparing|uploading on disk ─▶ paused, and listed as interrupted
//   quit:   pauseAll ─▶ every running operation paused, the list and resume states saved
// Writes of a new transfer happen in this order: keychain, resume state, index.
//
// Everything runs on the one event loop; operations interleave only at their waits.
// `_cancels` holds a token for every id with a running operation, and is what keeps
// one operation per id.
//
// A window may drop the controller while operations run. Each operation holds the engine
// and the store it uses, and looks at the controller again only after checking that it
// still exists; destroying the controller cancels every operation, which then ends with
// CancelledException without touching it.

#include "async_value.h"
#include "errors.h"
#include "failures.h"
#include "link_choices.h"
#include "transfers_state.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QUrl>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class Engine;
class TransferStore;
class UploadState;
struct CreatedTransfer;
struct PreparedTransfer;

class TransfersNotifier : public QObject {
  Q_OBJECT

 public:
  explicit TransfersNotifier(QFuture<std::shared_ptr<Engine>> engine, QObject* parent = nullptr);
  ~TransfersNotifier() override;

  const AsyncValue<TransfersState>& value() const { return _value; }
  // Resolves when the first state has been built (or failed to build).
  QCoro::Task<void> ready();

  // Called with the id of the record a send made: the temporary id first, then the
  // server's id once the transfer exists there.
  using RecordId = std::function<void(const QString& id)>;

  // Sends the file at path with the link options chosen; yields its record once it is
  // ready. std::invalid_argument "no such file" before anything happens when there is no
  // file at path; StateError with a sentence, before anything is read, when an option is
  // chosen that the service does not announce (or it could not say). Every operation fails
  // with StateError when the controller could not start.
  QCoro::Task<TransferRecord> send(QString path, RecordId onRecord = {}, SendOptions options = {});
  // Continues a paused or failed upload; the outcome is recorded on the record.
  QCoro::Task<void> resume(QString id);
  // Asks the running operation of id to stop before its next part.
  void pause(const QString& id);
  // Before the program ends: asks every running operation to stop before its next part,
  // and ends once each has ended (parts in flight finish) and the list and the resume
  // states are saved. A part that has not finished after `limit` is given up: its
  // transfer is saved as paused all the same, and the part is sent again on resume.
  QCoro::Task<void> pauseAll(std::chrono::milliseconds limit);
  // The ids of the transfers the program's last end stopped: paused by Quit, a signal or
  // the session's end, or left preparing or uploading by a crash (they load as paused).
  // They resume only at the user's word, or by themselves where the user asked for that.
  const QStringList& interrupted() const { return _interrupted; }
  // After the user has acted on the interrupted transfers: they are no longer offered.
  void forgetInterrupted();
  // Deletes the transfer from the server (404 counts as done) and forgets its secrets.
  QCoro::Task<void> revoke(QString id);
  // Drops the record and its local secrets; nothing while an operation runs for it.
  QCoro::Task<void> remove(QString id);
  // remove for many at once: the list is published and saved once, then the secrets are
  // forgotten one by one, each reported to onForgotten (done, of all). Ids with a running
  // operation stay. Yields how many records left the list.
  using Forgotten = std::function<void(int done, int total)>;
  QCoro::Task<int> removeMany(QStringList ids, Forgotten onForgotten = {});
  // link + "#k=" + key, or absent when there is no link or no key.
  QCoro::Task<std::optional<QString>> shareLink(QString id);
  // Asks the service how often each of the live links in ids was downloaded (with its
  // owner token from the keychain) and keeps the answers on their records, saved once
  // (unless another program holds the transfers). A link the service does not answer for
  // keeps its last counts. Yields the ids whose counts changed.
  QCoro::Task<QStringList> refreshDownloads(QStringList ids);
  // The plan the service gives, with the features it announces; nothing when it does not
  // answer.
  QCoro::Task<std::optional<PlanInfo>> servicePlan();
  // Whether the transfer service answers at all (any answer, also a refusal): a cheap
  // request to learn that a lost connection is back.
  QCoro::Task<bool> serviceAnswers();
  // Whether an operation runs for id.
  bool isRunning(const QString& id) const { return _cancels.contains(id); }
  // Set when another running program holds the transfers: the list is shown as it was
  // saved, and send, resume, revoke and remove refuse with this sentence.
  const std::optional<QString>& heldElsewhere() const { return _heldElsewhere; }
  // The process id of that program, when it could be read.
  std::optional<qint64> holder() const { return _holder; }

  // Why a revoke by service did not delete the transfer whose link is link: that service
  // does not know it.
  static QString unknownHere(const QUrl& service, const QString& link);
  // The sentence a person is shown for any failure; never a type name. planLimit: the
  // plan's largest file, when known.
  static QString _friendly(std::exception_ptr error, std::optional<qint64> planLimit = {});

 signals:
  void changed();

 private:
  struct Services {
    std::shared_ptr<Engine> engine;
    std::shared_ptr<TransferStore> store;
  };

  QCoro::Task<void> _build(QFuture<std::shared_ptr<Engine>> engine);
  // What an operation runs on; StateError with the reason when the start failed.
  Services _services() const;
  // The start of an operation: waits for the first state, then gives what it runs on.
  // CancelledException when the controller went meanwhile; StateError when it could not
  // start or, for an operation that changes the transfers, another program holds them.
  QCoro::Task<Services> _begin(bool changes = true);
  TransfersState _s() const;
  void _emit(TransfersState state);
  void _update(const QString& id, const std::function<void(TransferRecord&)>& change);
  void _setProgress(const QString& id, std::optional<LiveProgress> progress);
  QCoro::Task<void> _persist(std::shared_ptr<TransferStore> store);
  QCoro::Task<void> _upload(Services services, TransferRecord record,
                            std::shared_ptr<PreparedTransfer> prepared, CreatedTransfer created,
                            std::shared_ptr<UploadState> state, CancelTokenPtr token);
  // Records an upload of id that ended early: paused when cancelled, else failed with its
  // sentence; then saves the list.
  QCoro::Task<void> _stopped(Services services, QString id, CancelTokenPtr token,
                             std::exception_ptr error);
  // failureOf, after asking the API for the plan's limit when the file was too large.
  static QCoro::Task<Failure> _failure(std::shared_ptr<Engine> engine, std::exception_ptr error,
                                       bool created);
  void _fail(const QString& id, const Failure& failure);
  bool _isRevoked(const QString& id) const;
  void _mayChange() const;

  AsyncValue<TransfersState> _value = AsyncValue<TransfersState>::loading();
  QFuture<void> _built;
  std::shared_ptr<Engine> _engine;
  std::shared_ptr<TransferStore> _store;
  QHash<QString, CancelTokenPtr> _cancels;
  std::optional<QString> _heldElsewhere;
  std::optional<qint64> _holder;
  QStringList _interrupted;
};

}  // namespace kavro
