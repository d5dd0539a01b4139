#include "receiver.h"

#include "chunk_cipher.h"
#include "http_get.h"
#include "manifest.h"
#include "offload.h"
#include "receive_error.h"
#include "receive_state.h"
#include "safe_name.h"
#include "sha256.h"
#include "store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QPromise>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kavro {

namespace {

constexpr qint64 kTag = 16;
using Kind = ReceiveError::Kind;

QString osText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

FileError fileError(const QString& what, const QString& path, int error) {
  return FileError(QStringLiteral("cannot %1 %2: %3").arg(what, path, osText(error)).toStdString(),
                   osText(error).toStdString());
}

ReceiveError unreadable() {
  return ReceiveError(Kind::unreadable, QStringLiteral("This transfer was stored in a form this "
                                                       "version of ferrow does not read."));
}

ReceiveError damaged(qint64 n) {
  return ReceiveError(Kind::damaged,
                      QStringLiteral("Part %1 of the file does not open: it was changed on the "
                                     "server or the link is wrong. Nothing was saved.")
                          .arg(n));
}

// The service's answer for a transfer that cannot be downloaded, as a sentence.
ReceiveError refusal(const GetResponse& r) {
  std::string code;
  try {
    const auto json = nlohmann::json::parse(r.body.toStdString());
    if (json.is_object() && json.contains("error") && json["error"].is_string())
      code = json["error"];
  } catch (const std::exception&) {
  }
  if (code == "revoked")
    return ReceiveError(Kind::revoked, QStringLiteral("The sender revoked this link. The file "
                                                      "has been deleted from the server."));
  if (code == "expired")
    return ReceiveError(Kind::expired, QStringLiteral("This link has expired. The file has "
                                                      "been deleted from the server."));
  if (code == "not_ready")
    return ReceiveError(Kind::notReady, QStringLiteral("The sender has not finished uploading "
                                                       "this file yet. Try again in a moment."));
  if (r.status == 404)
    return ReceiveError(Kind::notFound, QStringLiteral("No file was found for this link. Check "
                                                       "that you copied it completely."));
  return ReceiveError(Kind::refused,
                      QStringLiteral("The service refused the download (HTTP %1).").arg(r.status));
}

bool gone(int status) { return status == 404 || status == 409 || status == 410; }

// One GET; a failure worth another try is a StoreException, as in the upload's retry.
GetResponse fetch(const QUrl& url, qint64 expected, qint64 limit, const QString& what) {
  GetResponse r;
  try {
    r = httpGet(url, expected, limit);
  } catch (const NetworkError&) {
    throw StoreException(what + QStringLiteral(": network"), std::current_exception());
  }
  if (gone(r.status)) throw refusal(r);
  if (r.status != 200)
    throw StoreException(QStringLiteral("%1: HTTP %2 %3")
                             .arg(what)
                             .arg(r.status)
                             .arg(QString::fromUtf8(r.body.left(200))));
  return r;
}

RemoteFile openManifest(const ShareLink& link, const QByteArray& body, const AeadOpener& opener) {
  nlohmann::json m;
  try {
    m = nlohmann::json::parse(body.toStdString());
  } catch (const std::exception&) {
    throw unreadable();
  }
  const auto whole = [&](const char* name) -> qint64 {
    if (!m.contains(name) || !m[name].is_number_integer() || m[name].get<qint64>() < 0)
      throw unreadable();
    return m[name].get<qint64>();
  };
  if (!m.is_object() || !m.contains("v") || m["v"] != 1 || !m.contains("id") ||
      !m["id"].is_string() || !m.contains("meta") || !m["meta"].is_string())
    throw unreadable();
  if (whole("chunkSize") != ChunkLayout::kChunkSize) throw unreadable();
  const qint64 count = whole("chunkCount");
  const qint64 cipherSize = whole("cipherSize");
  const ReceiveError altered(Kind::altered, QStringLiteral("The description of this file does "
                                                           "not fit the stored file: the transfer "
                                                           "was changed on the server."));
  if (m["id"].get<std::string>() != link.id.toStdString() || count < 1 || cipherSize < kTag * count)
    throw altered;

  const TransferKeys keys = TransferKeys::derive(link.key, link.transferId);
  QByteArray sealed;
  try {
    sealed = TransferKeys::fromB64u(QString::fromStdString(m["meta"].get<std::string>()));
  } catch (const std::exception&) {
    throw unreadable();
  }
  const auto plain = opener.open(keys.metaKey(), ChunkCipher::makeNonce(keys.transferId(), -1),
                                 sealed, Manifest::_aad(keys.transferId()));
  if (!plain)
    throw ReceiveError(Kind::wrongKey, QStringLiteral("The key in this link does not open this "
                                                      "file. Check that you copied the whole "
                                                      "link, including everything after \"#k=\"."));
  nlohmann::json meta;
  try {
    meta = nlohmann::json::parse(plain->toStdString());
  } catch (const std::exception&) {
    throw unreadable();
  }
  if (!meta.is_object() || !meta.contains("name") || !meta["name"].is_string() ||
      !meta.contains("size") || !meta["size"].is_number_integer() || !meta.contains("sha256") ||
      !meta["sha256"].is_string())
    throw unreadable();
  const QString digest = QString::fromStdString(meta["sha256"].get<std::string>()).toLower();
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
  if (!hex.match(digest).hasMatch()) throw unreadable();
  const qint64 size = meta["size"].get<qint64>();
  if (size < 0 || size != cipherSize - kTag * count || ChunkLayout::_count(size) != count)
    throw altered;

  RemoteFile file{link, keys, ChunkLayout(size), {}, {}, digest, 0, {}};
  file.name = QString::fromStdString(meta["name"].get<std::string>());
  if (meta.contains("mime") && meta["mime"].is_string())
    file.mime = QString::fromStdString(meta["mime"].get<std::string>());
  if (meta.contains("created") && meta["created"].is_number_integer())
    file.created = meta["created"].get<qint64>();
  if (m.contains("expiresAt") && m["expiresAt"].is_string())
    file.expiresAt = QDateTime::fromString(
        QString::fromStdString(m["expiresAt"].get<std::string>()), Qt::ISODate);
  return file;
}

bool exists(const QString& path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); }

// What the workers of one download share. Touched only on the event-loop thread, except
// what the pool jobs read (immutable) and the hash, which one job at a time holds.
struct Run {
  RemoteFile file;
  ChunkCipher cipher;  // for the nonces and associated data only
  std::shared_ptr<const AeadOpener> opener;
  QThreadPool* pool;
  int fd = -1;
  QString target;
  CancelTokenPtr cancel;
  Receiver::Progress onProgress;
  ReceiveState state;
  std::deque<qint64> pending;
  qint64 received = 0;
  std::exception_ptr firstError;
  std::exception_ptr workerError;
  Sha256 hash;
  qint64 hashed = 0;               // parts 0 … hashed-1 are in the hash
  QPromise<void>* wake = nullptr;  // set while the hasher waits for the next part
  bool workersEnded = false;
};

// GET, open and write part i; blocking. Returns the plaintext bytes written.
qint64 receivePart(const Run& run, qint64 i) {
  const qint64 n = i + 1;
  const qint64 plain = run.file.layout.plainSize(i);
  const qint64 expected = plain + kTag;
  GetResponse r =
      fetch(run.file.link.partUrl(n), expected, expected + 1, QStringLiteral("part %1").arg(n));
  // A whole answer of the wrong length was cut or swapped on the server, not in transit.
  if (r.tooLong || r.body.size() != expected) throw damaged(n);
  if (!run.opener->open(run.file.keys.dataKey(), run.cipher.nonce(i), run.cipher.aad(i),
                        r.body.data(), expected))
    throw damaged(n);
  for (qint64 done = 0; done < plain;) {
    const ssize_t wrote = ::pwrite(run.fd, r.body.constData() + done, size_t(plain - done),
                                   off_t(i * ChunkLayout::kChunkSize + done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throw fileError(QStringLiteral("write to"), Receiver::partPath(run.target), errno);
    }
    done += wrote;
  }
  return plain;
}

// Feeds part i, as written, to the hash; blocking.
void hashPart(Run& run, qint64 i) {
  const qint64 start = i * ChunkLayout::kChunkSize;
  const qint64 size = run.file.layout.plainSize(i);
  QByteArray block(std::min<qint64>(size, qint64(1) << 20), Qt::Uninitialized);
  for (qint64 done = 0; done < size;) {
    const ssize_t got =
        ::pread(run.fd, block.data(), size_t(std::min<qint64>(block.size(), size - done)),
                off_t(start + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw fileError(QStringLiteral("read"), Receiver::partPath(run.target), errno);
    if (got == 0) throw StateError("file shorter than expected");
    run.hash.update(block.constData(), got);
    done += got;
  }
}

// Wakes the hasher when it waits for a part.
void wakeHasher(Run& run) {
  if (!run.wake) return;
  QPromise<void>* wake = run.wake;
  run.wake = nullptr;
  wake->finish();
}

// Hashes the parts in order as they are written, on a pool thread of its own, so no
// download waits for it; ends when every part is hashed or the workers have ended.
QCoro::Task<void> hasher(std::shared_ptr<Run> run) {
  const qint64 count = run->file.layout.count();
  while (run->hashed < count) {
    // A failed or stopped run is not checked: leave at once.
    if (run->workersEnded && (run->firstError || run->workerError)) co_return;
    if (run->state.done.count(run->hashed)) {
      const qint64 i = run->hashed;
      auto job = [run, i] { hashPart(*run, i); };
      co_await offload(run->pool, std::move(job));
      ++run->hashed;
      continue;
    }
    if (run->workersEnded) co_return;
    QPromise<void> wake;
    wake.start();
    QFuture<void> woken = wake.future();
    run->wake = &wake;
    co_await woken;
  }
}

QCoro::Task<void> worker(std::shared_ptr<Run> run) {
  try {
    while (!run->pending.empty() && !run->firstError) {
      if (run->cancel && run->cancel->isCancelled()) throw CancelledException();
      const qint64 i = run->pending.front();
      run->pending.pop_front();
      try {
        auto job = [run, i] { return receivePart(*run, i); };
        auto attempt = [pool = run->pool, job] { return offload(pool, job); };
        const qint64 plain = co_await withRetry(std::move(attempt));
        run->state.done.insert(i);
        run->state.write(Receiver::statePath(run->target));
        run->received += plain;
        run->onProgress(run->received, run->file.size());
        wakeHasher(*run);
      } catch (...) {
        if (!run->firstError) run->firstError = std::current_exception();
        if (!run->state.done.count(i)) run->pending.push_front(i);
      }
    }
  } catch (...) {
    if (!run->workerError) run->workerError = std::current_exception();
  }
}

// Locks path + ".part" for this process (another `get` of the same file is refused) and
// returns its descriptor. A symbolic link planted under that name is not followed.
int openPart(const QString& target) {
  const QString path = Receiver::partPath(target);
  const QByteArray local = QFile::encodeName(path);
  const int fd = ::open(local.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw fileError(QStringLiteral("create"), path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw ReceiveError(Kind::busy, QStringLiteral("Another download is writing %1 right now.")
                                       .arg(QFileInfo(path).fileName()));
  }
  return fd;
}

}  // namespace

Receiver::Receiver(std::shared_ptr<const AeadOpener> opener) : _opener(std::move(opener)) {
  // The hash takes one thread besides the four parts in flight.
  _pool.setMaxThreadCount(kParallel + 1);
  _pool.setExpiryTimeout(-1);
}

Receiver::~Receiver() { _pool.waitForDone(); }

QCoro::Task<RemoteFile> Receiver::open(ShareLink link) {
  const QUrl url = link.manifestUrl();
  auto job = [url] { return fetch(url, 64 * 1024, 1 << 20, QStringLiteral("description")).body; };
  auto attempt = [pool = &_pool, job] { return offload(pool, job); };
  const QByteArray body = co_await withRetry(std::move(attempt));
  co_return openManifest(link, body, *_opener);
}

QString Receiver::target(const RemoteFile& file, const QString& out, bool force) {
  QString folder = QDir::currentPath();
  QString name = safeFileName(file.name);
  if (!out.isEmpty()) {
    const QFileInfo chosen(out);
    if (chosen.isDir()) {
      folder = chosen.absoluteFilePath();
    } else {
      folder = chosen.absolutePath();
      name = chosen.fileName();
    }
  }
  for (int k = 0; k < 10000; ++k) {
    const QString path = QDir(folder).filePath(numberedName(name, k));
    const auto state = ReceiveState::read(statePath(path));
    const bool ours = state && state->id == file.link.id;
    if (exists(path) && !(force && QFileInfo(path).isFile())) continue;
    if (exists(partPath(path)) && !ours) continue;
    return path;
  }
  throw FileError(QStringLiteral("no free name for %1 in %2").arg(name, folder).toStdString());
}

QCoro::Task<QString> Receiver::download(RemoteFile file, QString target, bool force,
                                        CancelTokenPtr cancel, Progress onProgress) {
  auto run = std::make_shared<Run>(
      Run{file,
          ChunkCipher(file.keys, file.layout, std::make_shared<PortableAead>()),
          _opener,
          &_pool,
          openPart(target),
          target,
          std::move(cancel),
          std::move(onProgress),
          ReceiveState{file.link.id, file.size(), file.sha256, {}},
          {},
          0,
          nullptr,
          nullptr,
          Sha256(),
          0,
          nullptr,
          false});
  // The descriptor (and its lock) is closed when the download ends, however it ends.
  const auto closeFd = [](const int* fd) {
    ::close(*fd);
    delete fd;
  };
  const std::unique_ptr<int, decltype(closeFd)> closer(new int(run->fd), closeFd);
  const ChunkLayout& layout = run->file.layout;

  const auto earlier = ReceiveState::read(statePath(target));
  if (earlier && earlier->sameFile(run->state)) {
    for (const qint64 i : earlier->done)
      if (i >= 0 && i < layout.count()) run->state.done.insert(i);
  }
  if (run->state.done.empty() && ::ftruncate(run->fd, 0) != 0)
    throw fileError(QStringLiteral("resize"), partPath(target), errno);
  if (::ftruncate(run->fd, off_t(layout.totalSize())) != 0)
    throw fileError(QStringLiteral("resize"), partPath(target), errno);
  // Saved before any part, so that a run stopped right away is still known as this
  // transfer's, not as some other download's leftovers.
  run->state.write(statePath(target));

  for (qint64 i = 0; i < layout.count(); ++i)
    if (!run->state.done.count(i)) run->pending.push_back(i);
  for (const qint64 i : run->state.done) run->received += layout.plainSize(i);
  run->onProgress(run->received, layout.totalSize());

  const qint64 pending = qint64(run->pending.size());
  const qint64 workers = std::clamp<qint64>(pending, 1, kParallel);
  std::exception_ptr hashError;
  auto hashing = hasher(run);
  std::vector<QCoro::Task<void>> running;
  for (qint64 k = 0; k < workers; ++k) running.push_back(worker(run));
  for (auto& task : running) co_await task;
  run->workersEnded = true;
  wakeHasher(*run);
  try {
    co_await hashing;
  } catch (...) {
    hashError = std::current_exception();
  }

  std::exception_ptr failed = run->workerError  ? run->workerError
                              : run->firstError ? run->firstError
                                                : hashError;
  if (failed) {
    // A refusal or a damaged part cannot get better by trying again: keep nothing.
    try {
      std::rethrow_exception(failed);
    } catch (const ReceiveError&) {
      QFile::remove(partPath(target));
      QFile::remove(statePath(target));
      throw;
    }
  }

  if (run->hashed != layout.count()) throw StateError("not every part was hashed");
  if (run->hash.hexDigest() != run->file.sha256) {
    QFile::remove(partPath(target));
    QFile::remove(statePath(target));
    throw ReceiveError(Kind::mismatch,
                       QStringLiteral("The downloaded file does not match what the sender sent "
                                      "(SHA-256 mismatch). It was not saved."));
  }
  if (::fsync(run->fd) != 0) throw fileError(QStringLiteral("write"), partPath(target), errno);
  const QByteArray from = QFile::encodeName(partPath(target));
  const QByteArray to = QFile::encodeName(target);
  const int renamed =
      force ? ::rename(from.constData(), to.constData())
            : ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
  if (renamed != 0) throw fileError(QStringLiteral("rename to"), target, errno);
  QFile::remove(statePath(target));
  co_return target;
}

}  // namespace kavro
