#include "transfers_notifier.h"

#include "api_client.h"
#include "engine.h"
#include "failures.h"
#include "keys.h"
#include "mime_type.h"
#include "resume.h"
#include "s3_store.h"
#include "sender.h"
#include "speed_window.h"
#include "transfer_store.h"
#include "transfers_operation.h"

#include <QFileInfo>
#include <QPointer>

namespace kavro {
namespace {

// A lost per-part save only means that part is sent again on resume.
QCoro::Task<void> saveQuietly(std::shared_ptr<TransferStore> store, UploadState state) {
  try {
    co_await store->saveState(std::move(state));
  } catch (...) {
  }
}

}  // namespace

QCoro::Task<void> TransfersNotifier::_upload(Services services, TransferRecord record,
                                             std::shared_ptr<PreparedTransfer> prepared,
                                             CreatedTransfer created,
                                             std::shared_ptr<UploadState> state,
                                             CancelTokenPtr token) {
  const QPointer<TransfersNotifier> self(this);
  const QString id = record.id;
  std::exception_ptr error;
  try {
    auto store = std::make_shared<S3UploadStore>(services.engine->api(), created,
                                                 prepared->layout.count());
    SpeedWindow window;
    // Named, not written inline in the call: GCC 12 destroys a lambda temporary passed to
    // a coroutine inside co_await twice.
    Sender::Progress onProgress = [self, id, &window](qint64 sent, qint64 total) {
      if (self) self->_setProgress(id, window.sample(sent, total));
    };
    Sender::StateChanged onState = [self, id, transfers = services.store](
                                       const UploadState& updated) {
      // A revoked transfer gets no new resume state.
      if (!self || self->_isRevoked(id)) return;
      // Started without waiting: the store keeps overlapping saves in order.
      saveQuietly(transfers, updated);
      const int done = static_cast<int>(updated.done.size());
      self->_update(id, [done](TransferRecord& r) { r.doneChunks = done; });
    };
    Sender sender(services.engine->aead());
    // One pass: the description with the digest exists only now, and goes with the
    // completion.
    std::optional<QByteArray> description;
    if (prepared->onePass) {
      auto sending = sender.uploadOnePass(*prepared, store, token, onProgress, onState, state);
      const Manifest final = co_await sending;
      description = final.meta;
    } else {
      co_await sender.upload(*prepared, store, token, onProgress, onState, state);
    }
    stillThere(self);

    _setProgress(id, LiveProgress{record.size, record.size, 0, std::nullopt,
                                  TransferPhase::finishing});
    PartMap etags;
    for (const auto& [index, etag] : state->done) etags[index + 1] = etag;
    co_await services.engine->api()->complete(id, created.ownerToken, etags, description);
    co_await services.store->forgetState(id);
    stillThere(self);
    _cancels.remove(id);
    _setProgress(id, std::nullopt);
    _update(id, [](TransferRecord& r) {
      if (r.status == TransferStatus::revoked) return;
      r.status = TransferStatus::ready;
      r.doneChunks = r.chunkCount;
      r.error.reset();
      r.failure.reset();
    });
    co_await _persist(services.store);
    co_return;
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) std::rethrow_exception(error);
  co_await _stopped(services, id, token, error);
  std::rethrow_exception(error);
}

QCoro::Task<void> TransfersNotifier::_stopped(Services services, QString id,
                                              CancelTokenPtr token, std::exception_ptr error) {
  const QPointer<TransfersNotifier> self(this);
  if (_cancels.value(id) == token) _cancels.remove(id);
  _setProgress(id, std::nullopt);
  if (holds<CancelledException>(error)) {
    _update(id, [](TransferRecord& r) {
      if (r.status != TransferStatus::revoked) r.status = TransferStatus::paused;
    });
  } else {
    const Failure failure = co_await _failure(services.engine, error, /*created=*/true);
    if (!self) co_return;
    _fail(id, failure);
  }
  co_await _persist(services.store);
}

QCoro::Task<void> TransfersNotifier::resume(QString id) {
  const QPointer<TransfersNotifier> self(this);
  auto beginning = _begin();
  const Services services = co_await beginning;
  const auto found = _s().byId(id);
  if (!found || !found->canResume() || _cancels.contains(id)) co_return;
  // The id counts as running from here, so a second resume or a remove keeps off while
  // the keychain is read.
  auto token = std::make_shared<CancelToken>();
  _cancels.insert(id, token);
  const TransferRecord record = *found;

  std::optional<QString> key, owner, uploadId, passwordKey;
  std::exception_ptr error;
  try {
    key = co_await services.store->key(id);
    owner = co_await services.store->ownerToken(id);
    uploadId = co_await services.store->uploadId(id);
    if (record.password) passwordKey = co_await services.store->passwordKey(id);
  } catch (...) {
    error = std::current_exception();
  }
  stillThere(self);
  if (error) {
    // A keychain that fails (rather than finding nothing) fails the resume itself.
    _cancels.remove(id);
    std::rethrow_exception(error);
  }

  std::optional<Failure> refusal;
  const QFileInfo file(record.path);
  // Without its password's stretched key the rest would be sealed under other keys.
  if (!key || !owner || !uploadId || (record.password && !passwordKey))
    refusal = {FailureKind::keyGone, failures::noKey()};
  else if (!file.isFile())
    refusal = {FailureKind::fileMissing, failures::fileGone()};
  else if (file.size() != record.size)
    // The parts already stored belong to the file as it was; mixing them with the new
    // content would hand the receiver a corrupt file.
    refusal = {FailureKind::fileChanged, failures::fileChanged()};
  if (refusal) {
    _cancels.remove(id);
    _fail(id, *refusal);
    co_await _persist(services.store);
    co_return;
  }

  _update(id, [](TransferRecord& r) {
    r.status = TransferStatus::uploading;
    r.error.reset();
    r.failure.reset();
    r.interrupted = false;
  });
  _setProgress(id, startProgress(record.size, TransferPhase::hashing));

  bool uploading = false;
  try {
    const std::optional<TransferKeys> keys = TransferKeys::derive(
        TransferKeys::fromB64u(*key), TransferKeys::fromB64u(id),
        passwordKey ? TransferKeys::fromB64u(*passwordKey) : QByteArray());
    Sender sender(services.engine->aead());
    const QString mime = mimeTypeOf(record.name);
    const std::optional<UploadState> loaded = co_await services.store->loadState(id);
    stillThere(self);
    auto state = std::make_shared<UploadState>(loaded ? *loaded : UploadState(id, *uploadId));
    std::shared_ptr<PreparedTransfer> prepared;
    if (state->onePass) {
      // The stored parts hold the file as it was when the send began; its final
      // description is sealed from the same start again.
      if (file.lastModified().toMSecsSinceEpoch() != state->onePass->modifiedMs)
        throw KnownFailure({FailureKind::fileChanged, failures::fileChanged()});
      prepared = std::make_shared<PreparedTransfer>(
          sender.prepareOnePass(record.path, mime, record.name, keys, state->onePass));
    } else {
      auto preparing = sender.prepare(record.path, mime, record.name, keys, token);
      PreparedTransfer preparedValue = co_await preparing;
      stillThere(self);
      if (token->isCancelled()) throw CancelledException();
      prepared = std::make_shared<PreparedTransfer>(std::move(preparedValue));
    }
    // The file may have changed while it was hashed.
    if (prepared->layout.totalSize() != record.size)
      throw KnownFailure({FailureKind::fileChanged, failures::fileChanged()});

    const CreatedTransfer created = record.asCreated(*uploadId, *owner);
    uploading = true;
    co_await _upload(services, record, prepared, created, state, token);
  } catch (...) {
    error = std::current_exception();
  }
  // Gone meanwhile: nothing left to record (rethrowing an empty error would crash).
  if (!self) {
    if (error) std::rethrow_exception(error);
    co_return;
  }
  // _upload records its own outcome. A stop while the file was hashed sent nothing, so the
  // record is paused as it was.
  if (!error || uploading) co_return;
  co_await _stopped(services, id, token, error);
}

}  // namespace kavro
