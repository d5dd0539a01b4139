#include "transfers_notifier.h"

#include "api_client.h"
#include "engine.h"
#include "failures.h"
#include "format.h"
#include "layout.h"
#include "panel_client.h"
#include "resume.h"
#include "s3_store.h"
#include "secure_storage.h"
#include "sender.h"
#include "transfer_rows.h"
#include "transfer_store.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QPromise>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cmath>
#include <deque>

#include <sys/stat.h>

namespace kavro {
namespace {

constexpr auto kKeychainCheck = "keychain-check";
constexpr auto kNoOwnerToken =
    "The owner token of this transfer is not in the keychain here (it was sent under another "
    "keyring, or from another machine), so this program cannot revoke it. Nothing was changed; "
    "revoke it where it was sent.";

// What is at path when it is not a regular file, in words a person recognises.
QString notAFile(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return QStringLiteral("not a file");
  if (S_ISDIR(st.st_mode)) return QStringLiteral("a folder, not a file");
  // A stream can be read only once, and a file is read twice: to hash it, then to send it.
  const QString once = QStringLiteral(", not a file: it can be read only once, and sending reads "
                                      "a file twice; save it to a file first");
  if (path == u"/dev/stdin" || path.startsWith(u"/dev/fd/") || path.startsWith(u"/proc/self/fd/"))
    return QStringLiteral("standard input") + once;
  if (S_ISFIFO(st.st_mode)) return QStringLiteral("a pipe (FIFO)") + once;
  if (S_ISSOCK(st.st_mode)) return QStringLiteral("a socket") + once;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    return QStringLiteral("a device, not a file");
  return QStringLiteral("not a regular file");
}

LiveProgress startProgress(qint64 total, TransferPhase phase) {
  return {0, total, 0, std::nullopt, phase};
}

// Speed and time left over the reports of about the last five seconds.
class SpeedWindow {
 public:
  SpeedWindow() { _clock.start(); }
  LiveProgress sample(qint64 sent, qint64 total) {
    const qint64 t = _clock.elapsed();
    _samples.push_back({t, sent});
    while (_samples.size() > 2 && t - _samples.front().first > 5000) _samples.pop_front();
    double speed = 0;
    if (_samples.size() >= 2) {
      const double dt = (_samples.back().first - _samples.front().first) / 1000.0;
      if (dt > 0) speed = (_samples.back().second - _samples.front().second) / dt;
    }
    std::optional<std::chrono::seconds> eta;
    if (speed > 0) eta = std::chrono::seconds(std::llround((total - sent) / speed));
    return {sent, total, speed, eta, TransferPhase::uploading};
  }

 private:
  QElapsedTimer _clock;
  std::deque<std::pair<qint64, qint64>> _samples;
};

// A lost per-part save only means that part is sent again on resume.
QCoro::Task<void> saveQuietly(std::shared_ptr<TransferStore> store, UploadState state) {
  try {
    co_await store->saveState(std::move(state));
  } catch (...) {
  }
}

// After a wait: an operation whose controller has been destroyed meanwhile ends here.
void stillThere(const QPointer<TransfersNotifier>& self) {
  if (!self) throw CancelledException();
}

}  // namespace

TransfersNotifier::TransfersNotifier(QFuture<std::shared_ptr<Engine>> engine, QObject* parent)
    : QObject(parent) {
  _build(std::move(engine));
}

TransfersNotifier::~TransfersNotifier() {
  // Running operations stop before their next part and then leave this object alone.
  for (const auto& token : std::as_const(_cancels)) token->cancel();
  // The store may live on while its last saves finish; the transfers are free now.
  if (_store) _store->unlock();
}

QCoro::Task<void> TransfersNotifier::_build(QFuture<std::shared_ptr<Engine>> engine) {
  const QPointer<TransfersNotifier> self(this);
  QPromise<void> built;
  _built = built.future();
  built.start();
  std::exception_ptr error;
  try {
    const std::shared_ptr<Engine> started = co_await engine;
    stillThere(self);
    const auto store = std::make_shared<TransferStore>(started);
    _engine = started;
    _store = store;
    if (const auto holder = store->lockOrHolder()) {
      if (*holder > 0) _holder = *holder;
      const QString process = *holder > 0 ? QStringLiteral(" (process %1)").arg(*holder) : QString();
      _heldElsewhere = QStringLiteral("Another KAVROFerrow program%1 is working with your "
                                      "transfers. Try again when it has finished.")
                           .arg(process);
    }
    QList<TransferRecord> records = co_await store->load();
    stillThere(self);
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.created > b.created; });
    if (!_heldElsewhere) {
      // The process ended while these ran; nothing resumes by itself. (Under another
      // holder they may well be running.)
      for (auto& r : records) {
        if (isInProgress(r)) {
          r.status = TransferStatus::paused;
          r.interrupted = true;
          // A process ended at once saved its list last when the upload began; the resume
          // state, saved as each part finished, has the count.
          std::optional<UploadState> state;
          try {
            if (!isTemporaryId(r.id)) state = co_await store->loadState(r.id);
          } catch (...) {
            // Unreadable here: the count stays as listed, and resume says why.
          }
          stillThere(self);
          if (state) r.doneChunks = int(state->done.size());
        }
        if (r.interrupted && r.status == TransferStatus::paused) _interrupted.append(r.id);
      }
      // Saved at once so the index exists after the first start.
      co_await store->save(records);
      stillThere(self);
    }
    _emit({records, {}});
  } catch (...) {
    error = std::current_exception();
  }
  if (error && self) {
    _value = AsyncValue<TransfersState>::error(error, _value.value());
    emit changed();
  }
  built.finish();
}

QCoro::Task<void> TransfersNotifier::ready() { co_await _built; }

TransfersNotifier::Services TransfersNotifier::_services() const {
  if (_store && _value.hasValue()) return {_engine, _store};
  const QString reason = _value.error() ? _friendly(_value.error())
                                        : QStringLiteral("it has not finished starting.");
  throw StateError(QStringLiteral("KAVROFerrow could not start: %1").arg(reason).toStdString());
}

TransfersState TransfersNotifier::_s() const {
  if (_value.hasValue()) return *_value.value();
  if (_value.hasError()) std::rethrow_exception(_value.error());
  return {};
}

void TransfersNotifier::_emit(TransfersState state) {
  _value = AsyncValue<TransfersState>::data(std::move(state));
  emit changed();
}

void TransfersNotifier::_update(const QString& id,
                                const std::function<void(TransferRecord&)>& change) {
  auto records = _s().records;
  for (auto& r : records)
    if (r.id == id) change(r);
  _emit(_s().copyWith(records));
}

void TransfersNotifier::_setProgress(const QString& id, std::optional<LiveProgress> progress) {
  auto map = _s().progress;
  if (progress)
    map.insert(id, *progress);
  else
    map.remove(id);
  _emit(_s().copyWith(std::nullopt, map));
}

QCoro::Task<void> TransfersNotifier::_persist(std::shared_ptr<TransferStore> store) {
  // Named values only in co_await expressions: GCC 12 mishandles temporaries there.
  const QList<TransferRecord> records = _s().records;
  co_await store->save(records);
}

void TransfersNotifier::_mayChange() const {
  if (_heldElsewhere) throw StateError(_heldElsewhere->toStdString());
}

bool TransfersNotifier::_isRevoked(const QString& id) const {
  const auto r = _s().byId(id);
  return r && r->status == TransferStatus::revoked;
}

void TransfersNotifier::_fail(const QString& id, const Failure& failure) {
  _update(id, [&](TransferRecord& r) {
    if (r.status == TransferStatus::revoked) return;
    r.status = TransferStatus::failed;
    r.error = failure.sentence;
    r.failure = failure.kind;
  });
}

QCoro::Task<TransferRecord> TransfersNotifier::send(QString path, RecordId onRecord) {
  const QPointer<TransfersNotifier> self(this);
  co_await _built;
  stillThere(self);
  const Services services = _services();
  _mayChange();
  const QFileInfo info(path);
  if (!info.exists()) throw std::invalid_argument("no such file");
  if (!info.isFile()) throw std::invalid_argument(notAFile(path).toStdString());
  // Refused before a record is made, as a missing file is: there is nothing to send.
  if (QFile probe(path); !probe.open(QIODevice::ReadOnly))
    throw FileError("Could not read " + path.toStdString(), probe.errorString().toStdString());
  // The keys are written only after the server has made the transfer; a keychain that
  // cannot keep them must refuse now, while nothing exists there yet.
  if (const auto& storage = services.engine->storage()) {
    const QString key = QString::fromLatin1(kKeychainCheck);
    const QString value = QStringLiteral("ok");
    co_await storage->write(key, value);
    co_await storage->remove(key);
    stillThere(self);
  }

  const qint64 size = info.size();
  // A file the plan cannot take is refused now, not after minutes of hashing. Without an
  // answer from the service the send goes on; the service refuses it at creation then.
  std::optional<PlanInfo> plan;
  try {
    plan = co_await services.engine->api()->me();
  } catch (...) {
  }
  stillThere(self);
  const bool tooLarge = plan && plan->maxBytes > 0 && size > plan->maxBytes;

  auto token = std::make_shared<CancelToken>();
  const QString tempId = newTemporaryId();
  const QString name = info.fileName();
  const QString absolutePath = info.absoluteFilePath();

  TransferRecord preparing;
  preparing.id = tempId;
  preparing.name = name;
  preparing.size = size;
  preparing.path = absolutePath;
  preparing.created = Timestamp::now();
  preparing.expiresAt = preparing.created.addSecs(7 * 24 * 3600);
  preparing.plan = QStringLiteral("free");
  preparing.status = TransferStatus::preparing;
  preparing.chunkCount = static_cast<int>(ChunkLayout::_count(size));

  if (tooLarge) {
    // Listed as a failed record, so the refusal shows where the send would have, before
    // minutes of hashing: nothing was read and nothing exists on the service. A caller
    // that follows its record learns of it as of any refusal before the work begins.
    preparing.status = TransferStatus::failed;
    preparing.error = failures::tooLarge(plan->maxBytes);
    preparing.failure = FailureKind::planLimit;
    auto records = _s().records;
    records.prepend(preparing);
    _emit(_s().copyWith(records));
    throw StateError(preparing.error->toStdString());
  }
  // Told before the record shows, so a watcher of changed() knows it from the first.
  if (onRecord) onRecord(tempId);
  auto records = _s().records;
  records.prepend(preparing);
  _emit(_s().copyWith(records));
  _cancels.insert(tempId, token);
  _setProgress(tempId, startProgress(size, TransferPhase::hashing));

  std::exception_ptr error;
  // Created on the server but not yet kept here (secrets, resume state, the list): if that
  // fails, the transfer is deleted there again with the owner token still in hand.
  std::optional<CreatedTransfer> unkept;
  try {
    const QString mime = _mime(name);
    const std::optional<TransferKeys> newKeys;
    Sender sender(services.engine->aead());
    auto preparing = sender.prepare(absolutePath, mime, name, newKeys, token);
    PreparedTransfer preparedValue = co_await preparing;
    stillThere(self);
    if (token->isCancelled()) throw CancelledException();
    const auto prepared = std::make_shared<PreparedTransfer>(std::move(preparedValue));
    _setProgress(tempId, startProgress(size, TransferPhase::creating));

    const QString deviceId = services.engine->deviceId();
    auto creating = services.engine->api()->createTransfer(prepared->manifest, deviceId);
    CreatedTransfer created = co_await creating;
    unkept.emplace(created);
    stillThere(self);
    TransferRecord record;
    record.id = created.id;
    record.name = name;
    record.size = size;
    record.path = absolutePath;
    record.created = Timestamp::now();
    record.expiresAt = Timestamp::fromQDateTime(created.expiresAt);
    record.plan = created.plan;
    record.link = created.link;
    record.partUrlTtlSeconds = static_cast<int>(created.partUrlTtlSeconds);
    record.status = TransferStatus::uploading;
    record.chunkCount = static_cast<int>(prepared->layout.count());

    const QString fragment = prepared->keyFragment();
    co_await services.store->putSecrets(created.id, fragment, created.ownerToken,
                                        created.uploadId);
    const auto state = std::make_shared<UploadState>(prepared->idString(), created.uploadId);
    co_await services.store->saveState(*state);
    stillThere(self);

    _cancels.remove(tempId);
    _cancels.insert(created.id, token);
    if (onRecord) onRecord(created.id);
    QList<TransferRecord> next{record};
    for (const auto& r : _s().records)
      if (r.id != tempId) next.append(r);
    _emit(_s().copyWith(next));
    _setProgress(tempId, std::nullopt);
    unkept.reset();
    co_await _persist(services.store);
    stillThere(self);

    co_await _upload(services, record, prepared, created, state, token);
    stillThere(self);
    co_return *_s().byId(created.id);
  } catch (...) {
    error = std::current_exception();
  }

  std::optional<QString> afterwards;
  if (unkept) {
    // Best effort: a live transfer nobody can revoke would count against the plan's
    // active links until it expires.
    bool deleted = false;
    try {
      co_await services.engine->api()->revoke(unkept->id, unkept->ownerToken);
      deleted = true;
    } catch (const ApiException& e) {
      deleted = e.status() == 404;
    } catch (...) {
    }
    try {
      co_await services.store->forgetSecrets(unkept->id);
      co_await services.store->forgetState(unkept->id);
    } catch (...) {
    }
    afterwards = deleted ? QStringLiteral("The transfer was deleted from the server again.")
                         : QStringLiteral("The transfer could not be deleted from the server "
                                          "either; it stays there, unused, until it expires %1.")
                               .arg(fmtExpiry(Timestamp::fromQDateTime(unkept->expiresAt)));
  }
  if (!self) std::rethrow_exception(error);

  // An error inside the upload was already recorded on the server's record by _upload;
  // these steps then find no preparing record left.
  if (holds<CancelledException>(error) && !afterwards) {
    if (_cancels.value(tempId) == token) _cancels.remove(tempId);
    auto rest = _s().records;
    rest.removeIf([&](const TransferRecord& r) { return r.id == tempId; });
    auto progress = _s().progress;
    progress.remove(tempId);
    _emit({rest, progress});
  } else if (_s().byId(tempId)) {
    _cancels.remove(tempId);
    _setProgress(tempId, std::nullopt);
    Failure failure = co_await _failure(services.engine, error, /*created=*/false);
    if (!self) std::rethrow_exception(error);
    if (afterwards) failure.sentence += u' ' + *afterwards;
    _fail(tempId, failure);
  }
  std::rethrow_exception(error);
}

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
    co_await sender.upload(*prepared, store, token, onProgress, onState, state);
    stillThere(self);

    _setProgress(id, LiveProgress{record.size, record.size, 0, std::nullopt,
                                  TransferPhase::finishing});
    PartMap etags;
    for (const auto& [index, etag] : state->done) etags[index + 1] = etag;
    co_await services.engine->api()->complete(id, created.ownerToken, etags);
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
  co_await _built;
  stillThere(self);
  const Services services = _services();
  _mayChange();
  const auto found = _s().byId(id);
  if (!found || !found->canResume() || _cancels.contains(id)) co_return;
  // The id counts as running from here, so a second resume or a remove keeps off while
  // the keychain is read.
  auto token = std::make_shared<CancelToken>();
  _cancels.insert(id, token);
  const TransferRecord record = *found;

  std::optional<QString> key, owner, uploadId;
  std::exception_ptr error;
  try {
    key = co_await services.store->key(id);
    owner = co_await services.store->ownerToken(id);
    uploadId = co_await services.store->uploadId(id);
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
  if (!key || !owner || !uploadId)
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
    const std::optional<TransferKeys> keys =
        TransferKeys::derive(TransferKeys::fromB64u(*key), TransferKeys::fromB64u(id));
    Sender sender(services.engine->aead());
    const QString mime = _mime(record.name);
    auto preparing = sender.prepare(record.path, mime, record.name, keys, token);
    PreparedTransfer preparedValue = co_await preparing;
    stillThere(self);
    if (token->isCancelled()) throw CancelledException();
    const auto prepared = std::make_shared<PreparedTransfer>(std::move(preparedValue));
    // The file may have changed while it was hashed.
    if (prepared->layout.totalSize() != record.size)
      throw KnownFailure({FailureKind::fileChanged, failures::fileChanged()});

    CreatedTransfer created;
    created.id = id;
    created.uploadId = *uploadId;
    created.ownerToken = *owner;
    created.plan = record.plan;
    created.expiresAt = record.expiresAt.toQDateTime();
    created.link = record.link;
    created.partUrlTtlSeconds = record.partUrlTtlSeconds;

    const std::optional<UploadState> loaded = co_await services.store->loadState(id);
    stillThere(self);
    auto state = std::make_shared<UploadState>(loaded ? *loaded : UploadState(id, *uploadId));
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

void TransfersNotifier::pause(const QString& id) {
  if (auto token = _cancels.value(id)) token->cancel();
}

QCoro::Task<void> TransfersNotifier::pauseAll(std::chrono::milliseconds limit) {
  const QPointer<TransfersNotifier> self(this);
  // Before the first state there is nothing running and nothing to save.
  if (!_store || !_value.hasValue() || _heldElsewhere) co_return;
  const std::shared_ptr<TransferStore> store = _store;
  const QStringList stopping = _cancels.keys();
  for (const auto& token : std::as_const(_cancels)) token->cancel();

  // Each operation leaves _cancels as it ends and then records its outcome; polled, since
  // not every way out of an operation publishes a state.
  QElapsedTimer clock;
  clock.start();
  const auto step = std::chrono::milliseconds(20);
  while (!_cancels.isEmpty() && clock.elapsed() < limit.count()) {
    co_await QCoro::sleepFor(step);
    if (!self) co_return;
  }

  // What still runs (a part that never finishes) is saved as paused now; it would become
  // paused anyway once its operation ends. Each transfer this stopped is marked, so the
  // next start offers to continue it.
  auto records = _s().records;
  for (auto& r : records) {
    if (isInProgress(r)) r.status = TransferStatus::paused;
    if (stopping.contains(r.id) && r.status == TransferStatus::paused) r.interrupted = true;
  }
  _emit(_s().copyWith(records));

  // The resume state of each part that finished is saved without waiting; the saves must
  // be on disk before the program goes. Temporary ids have no state.
  for (const QString& id : stopping) {
    if (!isTransferId(id)) continue;
    co_await store->stateSettled(id);
  }
  if (!self) co_return;
  // Saved after the operations' own saves of the list, so this one is the last.
  co_await _persist(store);
}

void TransfersNotifier::forgetInterrupted() {
  if (_interrupted.isEmpty()) return;
  _interrupted.clear();
  auto records = _s().records;
  for (auto& r : records) r.interrupted = false;
  // Saved with the next change of the list.
  _emit(_s().copyWith(records));
}

QCoro::Task<void> TransfersNotifier::revoke(QString id) {
  const QPointer<TransfersNotifier> self(this);
  co_await _built;
  stillThere(self);
  const Services services = _services();
  _mayChange();
  if (auto token = _cancels.value(id)) token->cancel();
  const std::optional<QString> owner = co_await services.store->ownerToken(id);
  stillThere(self);
  // Only the service that holds the transfer can delete it, and only with its owner token:
  // without either the record stays as it was, since the link still works.
  if (!owner) throw StateError(kNoOwnerToken);
  const auto record = _s().byId(id);
  std::exception_ptr unknown;
  try {
    co_await services.engine->api()->revoke(id, *owner);
  } catch (const ApiException& e) {
    if (e.status() != 404) throw;
    unknown = std::current_exception();
  }
  stillThere(self);
  if (unknown) {
    // Gone already (expired or revoked elsewhere) only when its link says so.
    const QString link = record ? record->link : QString();
    int status = 0;
    if (!link.isEmpty()) status = co_await services.engine->api()->manifestStatus(link);
    stillThere(self);
    if (status != 410)
      throw StateError(unknownHere(services.engine->api()->base(), link).toStdString());
  }
  co_await services.store->forgetSecrets(id);
  stillThere(self);
  _update(id, [](TransferRecord& r) { r.status = TransferStatus::revoked; });
  co_await _persist(services.store);
}

QString TransfersNotifier::unknownHere(const QUrl& service, const QString& link) {
  const QUrl at(link);
  const QString where = at.isValid() && !at.host().isEmpty()
                            ? at.adjusted(QUrl::RemovePath | QUrl::RemoveFragment |
                                          QUrl::RemoveQuery).toString()
                            : QStringLiteral("an unknown service");
  return QStringLiteral("The service at %1 does not know this transfer: it may have expired, or "
                        "been sent through another service (its link is on %2). Nothing was "
                        "changed.")
      .arg(service.adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString(), where);
}

QCoro::Task<void> TransfersNotifier::remove(QString id) {
  const QPointer<TransfersNotifier> self(this);
  co_await _built;
  stillThere(self);
  const Services services = _services();
  _mayChange();
  if (_cancels.contains(id)) co_return;
  co_await services.store->forgetSecrets(id);
  stillThere(self);
  auto records = _s().records;
  records.removeIf([&](const TransferRecord& r) { return r.id == id; });
  _emit(_s().copyWith(records));
  co_await _persist(services.store);
}

QCoro::Task<int> TransfersNotifier::removeMany(QStringList ids, Forgotten onForgotten) {
  const QPointer<TransfersNotifier> self(this);
  co_await _built;
  stillThere(self);
  const Services services = _services();
  _mayChange();
  ids.removeIf([&](const QString& id) { return _cancels.contains(id) || !_s().byId(id); });
  const QSet<QString> leaving(ids.begin(), ids.end());
  auto records = _s().records;
  records.removeIf([&](const TransferRecord& r) { return leaving.contains(r.id); });
  _emit(_s().copyWith(records));
  // The list first: a record must never outlive its key, while a key left behind by an
  // interruption only takes a little room in the keychain.
  co_await _persist(services.store);
  const int total = int(ids.size());
  int done = 0;
  for (const QString& id : std::as_const(ids)) {
    co_await services.store->forgetSecrets(id);
    ++done;
    if (self && onForgotten) onForgotten(done, total);
  }
  co_return total;
}

QCoro::Task<bool> TransfersNotifier::serviceAnswers() {
  const QPointer<TransfersNotifier> self(this);
  co_await _built;
  if (!self || !_engine) co_return false;
  const std::shared_ptr<Engine> engine = _engine;
  try {
    co_await engine->api()->me();
  } catch (const ApiException&) {
    // Refused, but answered.
  } catch (...) {
    co_return false;
  }
  co_return true;
}

QCoro::Task<std::optional<QString>> TransfersNotifier::shareLink(QString id) {
  const QPointer<TransfersNotifier> self(this);
  co_await _built;
  stillThere(self);
  const Services services = _services();
  const auto record = _s().byId(id);
  if (!record || record->link.isEmpty()) co_return std::nullopt;
  const std::optional<QString> key = co_await services.store->key(id);
  if (!key) co_return std::nullopt;
  co_return record->link + QStringLiteral("#k=") + *key;
}

QString TransfersNotifier::_mime(const QString& name) {
  static const QHash<QString, QString> types = {
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"flac", "audio/flac"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"dmg", "application/x-apple-diskimage"},
      {"iso", "application/x-iso9660-image"},
      {"exe", "application/vnd.microsoft.portable-executable"},
      {"tar", "application/x-tar"},
      {"gz", "application/gzip"},
      {"7z", "application/x-7z-compressed"},
      {"rar", "application/vnd.rar"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  const qsizetype dot = name.lastIndexOf(u'.');
  const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
  return types.value(ext, QStringLiteral("application/octet-stream"));
}

QString TransfersNotifier::_friendly(std::exception_ptr error, std::optional<qint64> planLimit) {
  return failureOf(error, /*created=*/true, planLimit).sentence;
}

QCoro::Task<Failure> TransfersNotifier::_failure(std::shared_ptr<Engine> engine,
                                                 std::exception_ptr error, bool created) {
  bool tooLarge = false;
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    tooLarge = e.error() == u"too_large";
  } catch (...) {
  }
  std::optional<qint64> limit;
  if (tooLarge) {
    try {
      const PlanInfo plan = co_await engine->api()->me();
      limit = plan.maxBytes;
    } catch (...) {
      // Without the limit the sentence still says what went wrong.
    }
  }
  co_return failureOf(error, created, limit);
}

}  // namespace kavro
