#include "transfers_notifier.h"

#include "api_client.h"
#include "display_format.h"
#include "engine.h"
#include "failures.h"
#include "layout.h"
#include "mime_type.h"
#include "offload.h"
#include "resume.h"
#include "secure_storage.h"
#include "sender.h"
#include "transfer_store.h"
#include "transfers_operation.h"

#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

#include <sys/stat.h>

namespace kavro {
namespace {

constexpr auto kKeychainCheck = "keychain-check";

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

}  // namespace

QCoro::Task<TransferRecord> TransfersNotifier::send(QString path, RecordId onRecord,
                                                    SendOptions options) {
  const QPointer<TransfersNotifier> self(this);
  auto beginning = _begin();
  const Services services = co_await beginning;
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
  // A service that does not know an option would make a link without it, which is not what
  // the sender chose: nothing is sent then.
  if (options.any()) {
    const QString host = services.engine->api()->base().authority();
    if (!plan)
      throw StateError(QStringLiteral("The transfer service at %1 did not say which link options "
                                      "it offers, so nothing was sent. Try again once it answers.")
                           .arg(host)
                           .toStdString());
    if (const auto missing = missingFeature(options, *plan, host))
      throw StateError(missing->toStdString());
  }
  // Where the service takes the description at completion, the file is read once: hashed
  // as its parts are sealed. A service that does not say so gets the hash pass first.
  const bool onePass = plan && plan->has(u"one-pass");

  auto token = std::make_shared<CancelToken>();
  const QString tempId = newTemporaryId();
  const QString name = info.fileName();
  const QString absolutePath = info.absoluteFilePath();

  TransferRecord preparing = TransferRecord::preparing(
      tempId, name, size, absolutePath, static_cast<int>(ChunkLayout::_count(size)));
  preparing.expiresIn = options.link.expiresIn;
  preparing.maxDownloads = options.link.maxDownloads;
  preparing.password = options.password.has_value();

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
  _setProgress(tempId,
               startProgress(size, onePass ? TransferPhase::creating : TransferPhase::hashing));

  std::exception_ptr error;
  // Created on the server but not yet kept here (secrets, resume state, the list): if that
  // fails, the transfer is deleted there again with the owner token still in hand.
  std::optional<CreatedTransfer> unkept;
  try {
    const QString mime = mimeTypeOf(name);
    // With a password, the keys take the key stretched from it (on the pool: it takes a
    // noticeable time and 64 MiB), and the manifest says how it was stretched.
    std::optional<TransferKeys> newKeys;
    std::optional<PasswordStretch> stretch;
    std::optional<QString> passwordKey;
    if (options.password) {
      stretch = PasswordStretch::generate();
      auto stretching = [how = *stretch, password = *options.password] {
        return how.stretch(password);
      };
      const QByteArray stretched =
          co_await offload(QThreadPool::globalInstance(), std::move(stretching));
      stillThere(self);
      const TransferKeys fresh = TransferKeys::generate();
      newKeys = TransferKeys::derive(fresh.key(), fresh.transferId(), stretched);
      passwordKey = TransferKeys::b64u(stretched);
    }
    Sender sender(services.engine->aead());
    std::shared_ptr<PreparedTransfer> prepared;
    if (onePass) {
      prepared = std::make_shared<PreparedTransfer>(
          sender.prepareOnePass(absolutePath, mime, name, newKeys, std::nullopt, stretch));
    } else {
      auto hashing = sender.prepare(absolutePath, mime, name, newKeys, token, stretch);
      PreparedTransfer preparedValue = co_await hashing;
      stillThere(self);
      if (token->isCancelled()) throw CancelledException();
      prepared = std::make_shared<PreparedTransfer>(std::move(preparedValue));
    }
    _setProgress(tempId, startProgress(size, TransferPhase::creating));

    const QString deviceId = services.engine->deviceId();
    auto creating =
        services.engine->api()->createTransfer(prepared->manifest, deviceId, options.link, onePass);
    CreatedTransfer created = co_await creating;
    unkept.emplace(created);
    stillThere(self);
    const TransferRecord record =
        preparing.createdAs(created, static_cast<int>(prepared->layout.count()));

    const QString fragment = prepared->keyFragment();
    co_await services.store->putSecrets(created.id, fragment, created.ownerToken,
                                        created.uploadId, passwordKey);
    const auto state = std::make_shared<UploadState>(prepared->idString(), created.uploadId);
    state->onePass = prepared->onePass;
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

}  // namespace kavro
