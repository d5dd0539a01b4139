#include "transfers_notifier.h"

#include "api_client.h"
#include "engine.h"
#include "format.h"
#include "layout.h"
#include "resume.h"
#include "s3_store.h"
#include "sender.h"
#include "transfer_store.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPromise>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>
#include <deque>

namespace kavro {
namespace {

constexpr auto kNoKey = "Its key is no longer in the keychain.";
constexpr auto kFileGone = "The source file has moved or been deleted.";
constexpr auto kFileChanged =
    "The source file has changed since it was sent, so its parts no longer fit together. "
    "Send it again as a new transfer.";

LiveProgress startProgress(qint64 total, const char* phase) {
  return {0, total, 0, std::nullopt, QString::fromLatin1(phase)};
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
    return {sent, total, speed, eta, QStringLiteral("uploading")};
  }

 private:
  QElapsedTimer _clock;
  std::deque<std::pair<qint64, qint64>> _samples;
};

// A lost per-part save only means that part is sent again on resume.
QCoro::Task<void> saveQuietly(TransferStore* store, UploadState state) {
  try {
    co_await store->saveState(std::move(state));
  } catch (...) {
  }
}

template <typename E>
bool holds(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

TransfersNotifier::TransfersNotifier(QFuture<std::shared_ptr<Engine>> engine, QObject* parent)
    : QObject(parent) {
  _build(std::move(engine));
}

TransfersNotifier::~TransfersNotifier() = default;

QCoro::Task<void> TransfersNotifier::_build(QFuture<std::shared_ptr<Engine>> engine) {
  QPromise<void> built;
  _built = built.future();
  built.start();
  try {
    _engine = co_await engine;
    _store = std::make_unique<TransferStore>(_engine);
    if (const auto holder = _store->lockOrHolder()) {
      const QString process = *holder > 0 ? QStringLiteral(" (process %1)").arg(*holder) : QString();
      _heldElsewhere = QStringLiteral("Another KAVROFerrow program%1 is working with your "
                                      "transfers. Try again when it has finished.")
                           .arg(process);
    }
    QList<TransferRecord> records = co_await _store->load();
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.created > b.created; });
    if (!_heldElsewhere) {
      // The process ended while these ran; nothing resumes by itself. (Under another
      // holder they may well be running.)
      for (auto& r : records)
        if (r.status == TransferStatus::preparing || r.status == TransferStatus::uploading)
          r.status = TransferStatus::paused;
      // Saved at once so the index exists after the first start.
      co_await _store->save(records);
    }
    _emit({records, {}});
  } catch (...) {
    _value = AsyncValue<TransfersState>::error(std::current_exception(), _value.value());
    emit changed();
  }
  built.finish();
}

QCoro::Task<void> TransfersNotifier::ready() { co_await _built; }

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

QCoro::Task<void> TransfersNotifier::_persist() {
  // Named values only in co_await expressions: GCC 12 mishandles temporaries there.
  const QList<TransferRecord> records = _s().records;
  co_await _store->save(records);
}

void TransfersNotifier::_mayChange() const {
  if (_heldElsewhere) throw StateError(_heldElsewhere->toStdString());
}

bool TransfersNotifier::_isRevoked(const QString& id) const {
  const auto r = _s().byId(id);
  return r && r->status == TransferStatus::revoked;
}

void TransfersNotifier::_fail(const QString& id, const QString& sentence) {
  _update(id, [&](TransferRecord& r) {
    if (r.status == TransferStatus::revoked) return;
    r.status = TransferStatus::failed;
    r.error = sentence;
  });
}

QCoro::Task<TransferRecord> TransfersNotifier::send(QString path) {
  co_await _built;
  _mayChange();
  const QFileInfo info(path);
  if (!info.exists()) throw std::invalid_argument("no such file");
  if (!info.isFile())
    throw std::invalid_argument("a folder, not a file");
  // Refused before a record is made, as a missing file is: there is nothing to send.
  if (QFile probe(path); !probe.open(QIODevice::ReadOnly))
    throw FileError("Could not read " + path.toStdString(), probe.errorString().toStdString());

  auto sender = std::make_shared<Sender>(_engine->aead());
  auto token = std::make_shared<CancelToken>();
  const QString tempId = QStringLiteral("pending-%1").arg(Timestamp::now().usecs);
  const qint64 size = info.size();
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

  auto records = _s().records;
  records.prepend(preparing);
  _emit(_s().copyWith(records));
  _cancels.insert(tempId, token);
  _setProgress(tempId, startProgress(size, "hashing"));

  std::exception_ptr error;
  try {
    const QString mime = _mime(name);
    auto prepared = std::make_shared<PreparedTransfer>(
        co_await sender->prepare(absolutePath, mime, name));
    if (token->isCancelled()) throw CancelledException();
    _setProgress(tempId, startProgress(size, "creating"));

    CreatedTransfer created = co_await _engine->api()->createTransfer(prepared->manifest,
                                                                      _engine->deviceId());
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
    co_await _store->putSecrets(created.id, fragment, created.ownerToken,
                                created.uploadId);
    auto state = std::make_shared<UploadState>(prepared->idString(), created.uploadId);
    co_await _store->saveState(*state);

    _cancels.remove(tempId);
    _cancels.insert(created.id, token);
    QList<TransferRecord> next{record};
    for (const auto& r : _s().records)
      if (r.id != tempId) next.append(r);
    _emit(_s().copyWith(next));
    _setProgress(tempId, std::nullopt);
    co_await _persist();

    co_await _upload(record, prepared, created, state, token);
    co_return *_s().byId(created.id);
  } catch (...) {
    error = std::current_exception();
  }
  // An error inside the upload was already recorded on the server's record by _upload;
  // these steps then find no preparing record left.
  if (holds<CancelledException>(error)) {
    if (_cancels.value(tempId) == token) _cancels.remove(tempId);
    auto rest = _s().records;
    rest.removeIf([&](const TransferRecord& r) { return r.id == tempId; });
    auto progress = _s().progress;
    progress.remove(tempId);
    _emit({rest, progress});
  } else if (_s().byId(tempId)) {
    _cancels.remove(tempId);
    _setProgress(tempId, std::nullopt);
    _fail(tempId, co_await _sentence(error));
  }
  std::rethrow_exception(error);
}

QCoro::Task<void> TransfersNotifier::_upload(TransferRecord record,
                                             std::shared_ptr<PreparedTransfer> prepared,
                                             CreatedTransfer created,
                                             std::shared_ptr<UploadState> state,
                                             CancelTokenPtr token) {
  const QString id = record.id;
  std::exception_ptr error;
  try {
    auto store = std::make_shared<S3UploadStore>(_engine->api(), created,
                                                 prepared->layout.count());
    SpeedWindow window;
    // Named, not written inline in the call: GCC 12 destroys a lambda temporary passed to
    // a coroutine inside co_await twice.
    Sender::Progress onProgress = [this, id, &window](qint64 sent, qint64 total) {
      _setProgress(id, window.sample(sent, total));
    };
    Sender::StateChanged onState = [this, id](const UploadState& updated) {
      // A revoked transfer gets no new resume state.
      if (_isRevoked(id)) return;
      // Started without waiting: the store keeps overlapping saves in order.
      saveQuietly(_store.get(), updated);
      const int done = static_cast<int>(updated.done.size());
      _update(id, [done](TransferRecord& r) { r.doneChunks = done; });
    };
    Sender sender(_engine->aead());
    co_await sender.upload(*prepared, store, token, onProgress, onState, state);

    _setProgress(id, LiveProgress{record.size, record.size, 0, std::nullopt,
                                  QStringLiteral("finishing")});
    PartMap etags;
    for (const auto& [index, etag] : state->done) etags[index + 1] = etag;
    co_await _engine->api()->complete(id, created.ownerToken, etags);

    co_await _store->forgetState(id);
    _cancels.remove(id);
    _setProgress(id, std::nullopt);
    _update(id, [](TransferRecord& r) {
      if (r.status == TransferStatus::revoked) return;
      r.status = TransferStatus::ready;
      r.doneChunks = r.chunkCount;
      r.error.reset();
    });
    co_await _persist();
    co_return;
  } catch (...) {
    error = std::current_exception();
  }
  if (_cancels.value(id) == token) _cancels.remove(id);
  _setProgress(id, std::nullopt);
  if (holds<CancelledException>(error)) {
    _update(id, [](TransferRecord& r) {
      if (r.status != TransferStatus::revoked) r.status = TransferStatus::paused;
    });
  } else {
    _fail(id, co_await _sentence(error));
  }
  co_await _persist();
  std::rethrow_exception(error);
}

QCoro::Task<void> TransfersNotifier::resume(QString id) {
  co_await _built;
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
    key = co_await _store->key(id);
    owner = co_await _store->ownerToken(id);
    uploadId = co_await _store->uploadId(id);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // A keychain that fails (rather than finding nothing) fails the resume itself.
    _cancels.remove(id);
    std::rethrow_exception(error);
  }

  std::optional<QString> refusal;
  const QFileInfo file(record.path);
  if (!key || !owner || !uploadId)
    refusal = QString::fromLatin1(kNoKey);
  else if (!file.isFile())
    refusal = QString::fromLatin1(kFileGone);
  else if (file.size() != record.size)
    // The parts already stored belong to the file as it was; mixing them with the new
    // content would hand the receiver a corrupt file.
    refusal = QString::fromLatin1(kFileChanged);
  if (refusal) {
    _cancels.remove(id);
    _fail(id, *refusal);
    co_await _persist();
    co_return;
  }

  _update(id, [](TransferRecord& r) {
    r.status = TransferStatus::uploading;
    r.error.reset();
  });
  _setProgress(id, startProgress(record.size, "hashing"));

  bool uploading = false;
  try {
    const std::optional<TransferKeys> keys =
        TransferKeys::derive(TransferKeys::fromB64u(*key), TransferKeys::fromB64u(id));
    Sender sender(_engine->aead());
    const QString mime = _mime(record.name);
    auto prepared = std::make_shared<PreparedTransfer>(
        co_await sender.prepare(record.path, mime, record.name, keys));
    // The file may have changed while it was hashed.
    if (prepared->layout.totalSize() != record.size) throw StateError(kFileChanged);

    CreatedTransfer created;
    created.id = id;
    created.uploadId = *uploadId;
    created.ownerToken = *owner;
    created.plan = record.plan;
    created.expiresAt = record.expiresAt.toQDateTime();
    created.link = record.link;
    created.partUrlTtlSeconds = record.partUrlTtlSeconds;

    auto loaded = co_await _store->loadState(id);
    auto state = std::make_shared<UploadState>(loaded ? *loaded : UploadState(id, *uploadId));
    uploading = true;
    co_await _upload(record, prepared, created, state, token);
  } catch (...) {
    error = std::current_exception();
  }
  // _upload records its own outcome; a cancel before it took over leaves nothing to do.
  if (!error || uploading || holds<CancelledException>(error)) co_return;
  if (_cancels.value(id) == token) _cancels.remove(id);
  _setProgress(id, std::nullopt);
  _fail(id, co_await _sentence(error));
  co_await _persist();
}

void TransfersNotifier::pause(const QString& id) {
  if (auto token = _cancels.value(id)) token->cancel();
}

QCoro::Task<void> TransfersNotifier::revoke(QString id) {
  co_await _built;
  _mayChange();
  if (auto token = _cancels.value(id)) token->cancel();
  if (const auto owner = co_await _store->ownerToken(id)) {
    try {
      co_await _engine->api()->revoke(id, *owner);
    } catch (const ApiException& e) {
      if (e.status() != 404) throw;
    }
  }
  co_await _store->forgetSecrets(id);
  _update(id, [](TransferRecord& r) { r.status = TransferStatus::revoked; });
  co_await _persist();
}

QCoro::Task<void> TransfersNotifier::remove(QString id) {
  co_await _built;
  _mayChange();
  if (_cancels.contains(id)) co_return;
  co_await _store->forgetSecrets(id);
  auto records = _s().records;
  records.removeIf([&](const TransferRecord& r) { return r.id == id; });
  _emit(_s().copyWith(records));
  co_await _persist();
}

QCoro::Task<std::optional<QString>> TransfersNotifier::shareLink(QString id) {
  co_await _built;
  const auto record = _s().byId(id);
  if (!record || record->link.isEmpty()) co_return std::nullopt;
  const auto key = co_await _store->key(id);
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
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    if (e.error() == u"too_large") {
      QString sentence = QStringLiteral("This file is larger than your plan allows");
      if (planLimit) sentence += QStringLiteral(" (up to %1 per transfer)").arg(fmtBytes(*planLimit));
      return sentence + QStringLiteral(".");
    }
    if (e.error() == u"too_many_active")
      return QStringLiteral(
          "Too many of your links are active. Revoke one, or wait for one to expire.");
    if (e.error() == u"rate_limited")
      return QStringLiteral("Too many requests \u2014 try again in a minute.");
    if (e.error() == u"unauthorized") return QStringLiteral("Sign in again in Settings.");
    if (!e.message().isEmpty()) return e.message();
    return QStringLiteral("The server refused the request (%1).").arg(e.status());
  } catch (const NetworkError&) {
    return QStringLiteral("No connection. It will continue when you resume.");
  } catch (const StoreException& e) {
    // A part that found no service after its retries is a lost connection too, and the
    // person needs the sentence that says what to do, not the part's technical text.
    if (e.cause() && holds<NetworkError>(e.cause()))
      return QStringLiteral("No connection. It will continue when you resume.");
    return e.toString();
  } catch (const FileError& e) {
    return QStringLiteral("Could not read the file: ") +
           QString::fromStdString(e.osMessage().empty() ? std::string(e.what()) : e.osMessage());
  } catch (...) {
    return errorText(std::current_exception());
  }
}

QCoro::Task<QString> TransfersNotifier::_sentence(std::exception_ptr error) {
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
      limit = (co_await _engine->api()->me()).maxBytes;
    } catch (...) {
      // Without the limit the sentence still says what went wrong.
    }
  }
  co_return _friendly(error, limit);
}

}  // namespace kavro
