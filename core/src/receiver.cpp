#include "receiver.h"

#include "download_answer.h"
#include "download_grant.h"
#include "http_get.h"
#include "manifest.h"
#include "offload.h"
#include "own_file.h"
#include "part_file.h"
#include "receive_error.h"
#include "receive_run.h"
#include "receive_state.h"
#include "retry.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kavro {

using namespace receiving;

namespace {

using Kind = ReceiveError::Kind;

QString osText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

FileError fileError(const QString& what, const QString& path, int error) {
  return FileError(QStringLiteral("cannot %1 %2: %3").arg(what, path, osText(error)).toStdString(),
                   osText(error).toStdString());
}

// Fails with a sentence when the folder of target has less than bytes free.
void requireSpace(const QString& target, qint64 bytes) {
  const QString folder = QFileInfo(target).absolutePath();
  struct statvfs fs {};
  if (bytes <= 0 || ::statvfs(QFile::encodeName(folder).constData(), &fs) != 0) return;
  const qint64 free = qint64(fs.f_bavail) * qint64(fs.f_frsize);
  if (free >= bytes) return;
  const QLocale c = QLocale::c();
  throw FileError(QStringLiteral("There is not enough free space in %1: the file needs %2 more, "
                                 "and %3 are free")
                      .arg(folder, c.formattedDataSize(bytes), c.formattedDataSize(free))
                      .toStdString());
}

// GET, open and write part i into buffer; blocking. Returns the plaintext bytes written,
// which stay at the start of buffer. From fileUrl's range for the part, else through the
// service.
qint64 receivePart(const Run& run, qint64 i, PartBuffer& buffer, const QByteArray& fileUrl,
                   const QByteArray& grantHeader) {
  const qint64 n = i + 1;
  const qint64 plain = run.file.layout.plainSize(i);
  const qint64 expected = plain + kTag;
  const QString what = QStringLiteral("part %1").arg(n);
  const int answered = fileUrl.isEmpty() ? 200 : 206;
  GetResponse r;
  try {
    // One byte more than a part has room for, to tell a part that is too long.
    if (fileUrl.isEmpty()) {
      r = httpGet(run.file.link.partUrl(n), buffer.data(), expected + 1, run.limits, grantHeader);
    } else {
      const qint64 first = i * (ChunkLayout::kChunkSize + kTag);
      r = httpGetRange(fileUrl, first, first + expected - 1, buffer.data(), expected + 1,
                       run.limits);
    }
  } catch (const NetworkError&) {
    throw lostDuring(what);
  }
  if (answered == 206 && (r.status == 403 || r.status == 404)) throw AccessRefused{r.status};
  if (answered == 200 && r.status == 403 && !grantHeader.isEmpty()) throw AccessRefused{r.status};
  if (r.status != answered) {
    r.body = QByteArray(buffer.data(), r.size);
    // A bucket that ignored the range, or a service refusing; either is worth another try.
    if (answered == 206 && r.status == 200) r.status = 502;
    checkAnswer(r, what);
  }
  // A whole answer of the wrong length was cut or swapped on the server, not in transit.
  if (r.tooLong || r.size != expected) throw damagedPart(n);
  if (!run.opener->open(run.file.keys.dataKey(), run.cipher.nonce(i), run.cipher.aad(i),
                        buffer.data(), expected))
    throw damagedPart(n);
  run.part->write(i * ChunkLayout::kChunkSize, buffer.data(), plain);
  return plain;
}

// Feeds part i, as written to the file, to the hash; blocking.
void hashFromFile(Run& run, qint64 i, PartBuffer& buffer) {
  const qint64 size = run.file.layout.plainSize(i);
  run.part->read(i * ChunkLayout::kChunkSize, buffer.data(), size);
  run.hash.update(buffer.data(), size);
}

// Hashes the parts in order as they are written, on a pool thread of its own: from the
// opened part the worker kept, or read back from the file for a part of an earlier run.
// Ends when every part is hashed or the workers have ended.
QCoro::Task<void> hasher(std::shared_ptr<Run> run) {
  const qint64 count = run->file.layout.count();
  try {
    while (run->hashed < count) {
      // A failed or stopped run is not checked: leave at once.
      if (run->workersEnded && run->workers.stopped()) co_return;
      if (run->state.done.count(run->hashed)) {
        const qint64 i = run->hashed;
        const auto at = run->kept.find(i);
        std::unique_ptr<PartBuffer> buffer;
        if (at != run->kept.end()) {
          buffer = std::move(at->second);
          run->kept.erase(at);
          run->roomWake.wake();
          auto job = [run, i, b = buffer.get()] {
            run->hash.update(b->data(), run->file.layout.plainSize(i));
          };
          co_await offload(run->pool, std::move(job));
        } else {
          buffer = run->buffer();
          auto job = [run, i, b = buffer.get()] { hashFromFile(*run, i, *b); };
          co_await offload(run->pool, std::move(job));
        }
        run->spare.push_back(std::move(buffer));
        ++run->hashed;
        continue;
      }
      if (run->workersEnded) co_return;
      co_await run->hasherWake.wait();
    }
  } catch (...) {
    // Nothing more can be checked: the workers stop too, and none waits for room.
    run->workers.partFailed(std::current_exception());
    run->roomWake.wake();
  }
}

// Saves the state file whenever parts were added to it, on a pool thread so the event loop
// never waits for the disk; several parts that finish during one save go into the next.
// Ends after the last save once the workers have ended.
QCoro::Task<void> saver(std::shared_ptr<Run> run) {
  for (;;) {
    if (run->stateChanged) {
      run->stateChanged = false;
      auto job = [state = run->state, path = Receiver::statePath(run->target)] {
        state.write(path);
      };
      try {
        co_await offload(run->pool, std::move(job));
      } catch (...) {
        run->workers.partFailed(std::current_exception());
      }
      continue;
    }
    if (run->workersEnded) co_return;
    co_await run->saverWake.wait();
  }
}

// One try at part i (see receivePart); a refused file URL is renewed, once for all the
// workers that saw it refused, and the part is tried again after the retry's pause.
QCoro::Task<qint64> fetchPart(std::shared_ptr<Run> run, qint64 i, PartBuffer* buffer) {
  const QByteArray url = run->fileUrl;
  const QByteArray grant = run->state.grant.isEmpty() ? QByteArray() : DownloadGrant{run->state.grant, {}, {}}.header();
  auto job = [run, i, buffer, url, grant] { return receivePart(*run, i, *buffer, url, grant); };
  int refused = 0;
  try {
    co_return co_await offload(run->pool, std::move(job));
  } catch (const AccessRefused& e) {
    refused = e.status;
  }
  if (run->fileUrl == url) co_await renewAccess(run);
  throw StoreException(QString::fromUtf8("part %1: the storage refused the part's address or grant (HTTP %2)")
                           .arg(i + 1)
                           .arg(refused));
}

QCoro::Task<void> worker(std::shared_ptr<Run> run) {
  try {
    while (!run->pending.empty() && !run->workers.partError()) {
      if (run->kept.size() >= kKeptForHash) {
        co_await run->roomWake.wait();
        continue;
      }
      if (run->cancel && run->cancel->isCancelled()) throw CancelledException();
      co_await keepGrantAlive(run);
      if (run->pending.empty()) break;
      const qint64 i = run->pending.front();
      run->pending.pop_front();
      try {
        std::unique_ptr<PartBuffer> buffer = run->buffer();
        auto attempt = [run, i, b = buffer.get()] { return fetchPart(run, i, b); };
        const qint64 plain = co_await withRetry(kPartDownloadRetry, std::move(attempt));
        run->state.done.insert(i);
        run->stateChanged = true;
        run->saverWake.wake();
        run->received += plain;
        run->kept.emplace(i, std::move(buffer));
        run->hasherWake.wake();
        run->onProgress(run->received, run->file.size());
      } catch (...) {
        run->workers.partFailed(std::current_exception());
        if (!run->state.done.count(i)) run->pending.push_front(i);
        run->roomWake.wake();  // the others stop too
      }
    }
  } catch (...) {
    run->workers.workerFailed(std::current_exception());
  }
}

}  // namespace

Receiver::Receiver(std::shared_ptr<const AeadOpener> opener, GetLimits limits)
    : _opener(std::move(opener)), _limits(limits) {
  // The hash and the state file take one thread each besides the four parts in flight.
  _pool.setMaxThreadCount(kParallel + 2);
  _pool.setExpiryTimeout(-1);
}

Receiver::~Receiver() { _pool.waitForDone(); }

QCoro::Task<RemoteFile> Receiver::open(ShareLink link, std::optional<QString> password) {
  auto job = [link, limits = _limits] { return fetchDescription(link, limits); };
  auto attempt = [pool = &_pool, job] { return offload(pool, job); };
  const QByteArray body = co_await withRetry(kDescriptionRetry, std::move(attempt));
  QByteArray passwordKey;
  if (const auto stretch = RemoteFile::passwordOf(body); stretch && password) {
    auto stretching = [stretch = *stretch, password = *password] { return stretch.stretch(password); };
    QThreadPool* const pool = &_pool;
    passwordKey = co_await offload(pool, std::move(stretching));
  }
  co_return RemoteFile::fromManifest(link, body, *_opener, passwordKey);
}

QCoro::Task<QString> Receiver::download(RemoteFile file, QString target, bool force,
                                        CancelTokenPtr cancel, Progress onProgress) {
  auto run = std::make_shared<Run>(std::move(file), _opener, &_pool, _limits, target,
                                   std::move(cancel), std::move(onProgress));
  // The part file (and its lock) is closed when the download ends, however it ends; by
  // then no pool job holds it.
  const auto close = [](Run* r) { r->part.reset(); };
  const std::unique_ptr<Run, decltype(close)> closer(run.get(), close);
  const ChunkLayout& layout = run->file.layout;

  const auto earlier = ReceiveState::read(statePath(target));
  const bool resumed = earlier && earlier->sameFile(run->state);
  if (resumed) {
    for (const qint64 i : earlier->done)
      if (i >= 0 && i < layout.count()) run->state.done.insert(i);
  }
  qint64 have = 0;
  for (const qint64 i : run->state.done) have += layout.plainSize(i);
  // Refused before anything is written, rather than failing at the disk's last byte.
  requireSpace(target, layout.totalSize() - have);

  // A limited link's parts come with a grant only; a resumed download renews the one it
  // holds rather than counting another. A link that is only counted is received without
  // one when the service does not give it.
  if (!run->file.grant.isEmpty()) {
    const QString kept = resumed && DownloadGrant::isToken(earlier->grant) ? earlier->grant : QString();
    const bool required = run->file.grant == QLatin1String("required");
    std::optional<DownloadGrant> grant;
    std::exception_ptr refused;
    try {
      grant = co_await requestGrant(run, kept);
    } catch (...) {
      refused = std::current_exception();
    }
    if (refused && required) {
      // The parts stay for the next run, which asks for a new grant.
      if (!kept.isEmpty() && holds<ReceiveError>(refused)) {
        ReceiveState without = *earlier;
        without.grant.clear();
        without.write(statePath(target));
      }
      std::rethrow_exception(refused);
    }
    if (grant) holdGrant(*run, *grant);
  }
  // An earlier run's file is continued only when it is this user's alone; a new one is
  // created where nothing is, so nothing planted is ever written through.
  const bool continuing = pathTaken(partPath(target));
  run->part = std::make_unique<PartFile>(
      partPath(target), continuing ? PartFile::Open::continue_ : PartFile::Open::create);
  run->part->resize(layout.totalSize(), run->state.done.empty());
  // Saved before any part, so that a run stopped right away is still known as this
  // transfer's, not as some other download's leftovers.
  run->state.write(statePath(target));

  for (qint64 i = 0; i < layout.count(); ++i)
    if (!run->state.done.count(i)) run->pending.push_back(i);
  for (const qint64 i : run->state.done) run->received += layout.plainSize(i);
  run->onProgress(run->received, layout.totalSize());

  const qint64 pending = qint64(run->pending.size());
  const qint64 workers = std::clamp<qint64>(pending, 1, kParallel);
  auto hashing = hasher(run);
  auto saving = saver(run);
  for (qint64 k = 0; k < workers; ++k) run->workers.add(worker(run));
  auto joining = run->workers.join();
  co_await joining;
  run->workersEnded = true;
  run->saverWake.wake();
  run->hasherWake.wake();
  co_await saving;  // the state lists every part written before anything is removed
  co_await hashing;

  const std::exception_ptr failed = run->workers.failure();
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
  run->part->sync();
  const QByteArray from = QFile::encodeName(partPath(target));
  const QByteArray to = QFile::encodeName(target);
  const int renamed =
      force ? ::rename(from.constData(), to.constData())
            : ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
  if (renamed != 0) throw fileError(QStringLiteral("rename to"), target, errno);
  QFile::remove(statePath(target));
  // The file is saved whatever this says: its end only counts for the sender (and lets a
  // link whose last download this was go at once rather than when the grant runs out).
  if (!run->state.grant.isEmpty()) {
    auto report = [link = run->file.link, token = run->state.grant, limits = _limits] {
      DownloadGrant::reportDone(link, token, limits);
    };
    QThreadPool* const pool = &_pool;
    try {
      co_await offload(pool, std::move(report));
    } catch (const std::exception&) {
    }
  }
  co_return target;
}

}  // namespace kavro
