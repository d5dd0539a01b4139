#include "sender.h"

#include "chunk_cipher.h"
#include "offload.h"
#include "retry.h"
#include "sha256.h"
#include "wakeup.h"
#include "worker_pool.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHashFunctions>
#include <QThreadPool>

#include <deque>
#include <map>
#include <set>

namespace kavro {

namespace {

FileError fileError(const QIODevice& device, const char* doing) {
  const auto* file = qobject_cast<const QFileDevice*>(&device);
  return FileError(QString::fromUtf8("cannot %1 %2: %3")
                       .arg(QLatin1String(doing), file ? file->fileName() : QString(),
                            device.errorString())
                       .toStdString());
}

void openForReading(QFile& file) {
  // Unbuffered: parts and hash blocks are read in large pieces straight into their buffers.
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) throw fileError(file, "open");
}

// The file's hash and its parts' fingerprints, in the one read.
Sender::Hashed hashFile(const QString& path, const ChunkLayout& layout, const CancelToken* cancel) {
  QFile file(path);
  openForReading(file);
  return Sender::_hash(file, layout, cancel);
}

// One pass hashes the parts one after another: the slowest step, and the only one that
// cannot run beside itself. On a thread of its own it never waits behind the reads and
// seals queued on the global pool.
QThreadPool* hashThread() {
  static QThreadPool pool;
  static const bool once = [] {
    pool.setMaxThreadCount(1);
    return true;
  }();
  (void)once;
  return &pool;
}

qint64 modifiedMs(const QFileInfo& info) {
  return info.lastModified().toMSecsSinceEpoch();
}

// Whether the file still has the size and modification time it had when it was hashed.
bool unchanged(const PreparedTransfer& prepared) {
  QFileInfo info(prepared.file);
  info.setCaching(false);
  return info.size() == prepared.layout.totalSize() && modifiedMs(info) == prepared.modifiedMs;
}

// What the sealers and uploaders of one upload run share. Touched only on the event-loop
// thread, except the cipher, which is immutable and safe to use from the sealing threads.
struct Run {
  Run(PreparedTransfer p, ChunkCipher c) : prepared(std::move(p)), cipher(std::move(c)) {}
  PreparedTransfer prepared;
  ChunkCipher cipher;
  std::shared_ptr<UploadStore> store;
  CancelTokenPtr cancel;
  Sender::Progress onProgress;
  Sender::StateChanged onState;
  std::shared_ptr<UploadState> state;
  // One pass: every part's plaintext, also of the parts stored before (read again, not
  // sent), goes into sha in index order, between its read and its sealing. The sealers
  // take parts in order and feed it in turn: a part is hashed once `hashed` reaches it, on
  // one pool thread at a time.
  bool hashing = false;
  Sha256 sha;
  qint64 hashed = 0;  // parts hashed so far, so the index the next one must have
  Wakeup hashWake;    // for a sealer waiting for its part's turn
  std::deque<qint64> pending;            // not yet taken by a sealer
  std::set<qint64> ahead;                // taken by a sealer, not yet by an uploader
  std::map<qint64, QByteArray> sealed;   // of those, the ones sealed
  std::vector<QByteArray> spare;         // part buffers a PUT has finished with
  qint64 sent = 0;
  WorkerPool workers;              // the sealers and the uploaders
  Wakeup sealedWake;               // for uploaders waiting for a sealed part
  Wakeup roomWake;                 // for sealers waiting until an uploader took one

  bool stopped() const { return workers.stopped(); }
  // A part in pending that is already stored and only hashed.
  bool stored(qint64 i) const { return state->done.find(i) != state->done.end(); }
  // A buffer of size bytes (at most a sealed part's), a spare one when there is one.
  QByteArray takeBuffer(qint64 size) {
    // One still shared would be copied on the first write: a fresh one is cheaper.
    while (!spare.empty() && !spare.back().isDetached()) spare.pop_back();
    QByteArray buffer;
    if (spare.empty()) {
      buffer.reserve(format::kMaxSealedPart);
    } else {
      buffer = std::move(spare.back());
      spare.pop_back();
    }
    buffer.resize(size);
    return buffer;
  }
  // Nothing more will be sealed in this run.
  bool sealersDone() const { return ahead.empty() && (pending.empty() || stopped()); }
  // Parts are handed to the uploaders in the order they were taken, so they go out in order
  // even when a later part's sealing ends first.
  bool nextSealed() const { return !ahead.empty() && sealed.count(*ahead.begin()); }
};

// Coroutine bodies avoid QStringLiteral and pass lambdas to coroutines only as named
// objects: GCC 12 mishandles both inside coroutines (scripts/check-coawait finds the latter).

// Reads and seals parts ahead of the uploaders, while at most `ahead` parts are sealed or
// being sealed and not yet taken; so the next part is ready when a PUT ends, and memory
// stays at the parts in flight plus these.
QCoro::Task<void> sealer(std::shared_ptr<Run> run, int ahead) {
  try {
    QFile file(run->prepared.file);
    openForReading(file);
    while (!run->pending.empty() && !run->stopped()) {
      if (qint64(run->ahead.size()) >= ahead) {
        co_await run->roomWake.wait();
        continue;
      }
      if (run->cancel->isCancelled()) throw CancelledException();
      if (!unchanged(run->prepared)) throw StateError(Sender::kFileChangedWhileSent);
      const qint64 i = run->pending.front();
      run->pending.pop_front();
      // Stored by an earlier run: read again only for the digest.
      const bool hashOnly = run->stored(i);
      if (!hashOnly) run->ahead.insert(i);
      try {
        const qint64 size = run->prepared.layout.plainSize(i);
        const bool check = !run->prepared.partFingerprints.empty();
        const quint64 fingerprint = check ? run->prepared.partFingerprints[i] : 0;
        // Read and sealed in one buffer, reused from part to part: no part buffer is
        // allocated after the first few, whichever pool thread seals it.
        QByteArray part = run->takeBuffer(size + format::kTagSize);
        char* data = part.data();
        auto read = [&file, i, size, fingerprint, check, data] {
          if (!file.seek(i * ChunkLayout::kChunkSize)) throw fileError(file, "seek in");
          Sender::_readExactly(file, data, size);
          if (check && Sender::_fingerprint(data, size) != fingerprint)
            throw StateError(Sender::kFileChangedWhileSent);
        };
        auto seal = [&cipher = run->cipher, i, data] { cipher.encryptInPlace(i, data); };
        if (!run->hashing) {
          auto readAndSeal = [&read, &seal] {
            read();
            seal();
          };
          co_await offload(QThreadPool::globalInstance(), std::move(readAndSeal));
        } else {
          co_await offload(QThreadPool::globalInstance(), std::move(read));
          while (run->hashed != i) {
            // The sealer of an earlier part failed: its turn never comes.
            if (run->stopped()) throw CancelledException();
            co_await run->hashWake.wait();
          }
          auto hash = [&sha = run->sha, data, size] { sha.update(data, size); };
          QThreadPool* const hashing = hashThread();
          co_await offload(hashing, std::move(hash));
          run->hashed = i + 1;
          run->hashWake.wake();
          if (!hashOnly) co_await offload(QThreadPool::globalInstance(), std::move(seal));
        }
        if (hashOnly)
          run->spare.push_back(std::move(part));
        else
          run->sealed.emplace(i, std::move(part));
      } catch (...) {
        run->workers.partFailed(std::current_exception());
        run->ahead.erase(i);
        run->pending.push_front(i);
      }
      run->sealedWake.wake();
    }
  } catch (...) {
    run->workers.workerFailed(std::current_exception());
  }
  run->sealedWake.wake();  // an uploader waiting for more learns there is none
  run->roomWake.wake();    // nor does another sealer wait for room that will not come
  run->hashWake.wake();    // nor for a turn to hash
}

// PUTs sealed parts, one at a time, as the sealers hand them over; records each stored part
// in the state before the next.
QCoro::Task<void> uploader(std::shared_ptr<Run> run) {
  try {
    const qint64 total = run->prepared.layout.totalSize();
    while (!run->stopped()) {
      if (!run->nextSealed()) {
        if (run->sealersDone()) break;
        co_await run->sealedWake.wait();
        continue;
      }
      // A cancel lets the PUTs in flight finish but starts no other; a file that changed
      // since this part was sealed gets no more parts sent.
      if (run->cancel->isCancelled()) throw CancelledException();
      if (!unchanged(run->prepared)) throw StateError(Sender::kFileChangedWhileSent);
      const qint64 i = *run->ahead.begin();
      QByteArray part = std::move(run->sealed[i]);
      run->sealed.erase(i);
      run->ahead.erase(i);
      run->roomWake.wake();
      try {
        auto put = [store = run->store, i, part] { return store->putChunk(i, part); };
        const QString etag = co_await withRetry(kPartUploadRetry, std::move(put));
        run->state->done[i] = etag;
        run->sent += run->prepared.layout.plainSize(i);
        run->onState(*run->state);
        run->onProgress(run->sent, total);
      } catch (...) {
        run->workers.partFailed(std::current_exception());
        run->pending.push_front(i);
      }
      // The PUT holds no copy any more: the next part is read into these bytes.
      run->spare.push_back(std::move(part));
    }
  } catch (...) {
    run->workers.workerFailed(std::current_exception());
  }
  run->roomWake.wake();  // a sealer waiting for room or its turn sees the run has stopped
  run->sealedWake.wake();
  run->hashWake.wake();
}

// Sends the parts the state does not list (and in one pass hashes every part) with
// partsInFlight uploaders; rethrows the run's first error.
QCoro::Task<void> runUpload(std::shared_ptr<Run> run, qint64 partsInFlight) {
  const ChunkLayout& layout = run->prepared.layout;
  qint64 toSend = 0;
  for (qint64 i = 0; i < layout.count(); ++i) {
    if (!run->stored(i)) ++toSend;
    // One pass reads the stored parts again, in their place, for the digest.
    if (!run->stored(i) || run->hashing) run->pending.push_back(i);
  }
  for (const auto& entry : run->state->done) run->sent += layout.plainSize(entry.first);
  run->onProgress(run->sent, layout.totalSize());

  // With nothing pending one sealer still looks at the token and the file.
  const qint64 pending = std::max<qint64>(qint64(run->pending.size()), 1);
  const qint64 uploaders = std::clamp<qint64>(toSend, 1, partsInFlight);
  const int ahead = run->hashing ? Sender::kOnePassSealedAhead : Sender::kSealedAhead;
  const qint64 sealers = std::min<qint64>(pending, ahead);
  for (qint64 k = 0; k < sealers; ++k) run->workers.add(sealer(run, ahead));
  for (qint64 k = 0; k < uploaders; ++k) run->workers.add(uploader(run));
  auto joining = run->workers.join();
  co_await joining;

  if (const std::exception_ptr failed = run->workers.failure()) std::rethrow_exception(failed);
  // Written to, or grown, while the last parts were in flight: the caller must not
  // complete the transfer.
  if (!unchanged(run->prepared)) throw StateError(Sender::kFileChangedWhileSent);
}

std::shared_ptr<Run> newRun(const PreparedTransfer& prepared, const AeadPtr& aead,
                            std::shared_ptr<UploadStore> store, CancelTokenPtr cancel,
                            Sender::Progress onProgress, Sender::StateChanged onState,
                            std::shared_ptr<UploadState> state) {
  if (state->id() != prepared.idString())
    throw std::invalid_argument("state belongs to transfer " + state->id().toStdString());
  auto run = std::make_shared<Run>(prepared, ChunkCipher(prepared.keys, prepared.layout, aead));
  run->store = std::move(store);
  run->cancel = std::move(cancel);
  if (onProgress) run->onProgress = std::move(onProgress);  // none given: nothing to tell
  else run->onProgress = [](qint64, qint64) {};
  run->onState = std::move(onState);
  run->state = std::move(state);
  return run;
}

}  // namespace

QByteArray Sender::_readExactly(QFile& file, qint64 n) {
  QByteArray buffer(n, Qt::Uninitialized);
  _readExactly(file, buffer.data(), n);
  return buffer;
}

void Sender::_readExactly(QFile& file, char* into, qint64 n) {
  for (qint64 filled = 0; filled < n;) {
    const qint64 got = file.read(into + filled, n - filled);
    if (got < 0) throw fileError(file, "read");
    if (got == 0) throw StateError("file shorter than expected");
    filled += got;
  }
}

quint64 Sender::_fingerprint(const char* data, qint64 size) {
  // Qt's hash of a buffer: 64 bits here, and far faster than SHA-256 on large buffers.
  return quint64(qHashBits(data, static_cast<size_t>(size), 0x6b6176726f));
}

Sender::Hashed Sender::_hash(QIODevice& in, const ChunkLayout& layout, const CancelToken* cancel) {
  Hashed hashed;
  Sha256 sha;
  QByteArray part;
  for (qint64 i = 0; i < layout.count(); ++i) {
    if (cancel && cancel->isCancelled()) throw CancelledException();
    const qint64 size = layout.plainSize(i);
    part.resize(size);
    // Part by part, each hashed in blocks so a cancel is seen within one of them: hashing
    // a large file takes minutes.
    for (qint64 filled = 0; filled < size;) {
      if (cancel && cancel->isCancelled()) throw CancelledException();
      const qint64 want = std::min<qint64>(size - filled, kHashBlock);
      const qint64 got = in.read(part.data() + filled, want);
      if (got < 0) throw fileError(in, "read");
      if (got == 0) throw StateError("file shorter than expected");
      sha.update(part.constData() + filled, got);
      filled += got;
    }
    hashed.partFingerprints.push_back(_fingerprint(part.constData(), size));
  }
  hashed.digest = sha.hexDigest();
  return hashed;
}

QCoro::Task<PreparedTransfer> Sender::prepare(QString file, QString mime, QString name,
                                              std::optional<TransferKeys> keys,
                                              CancelTokenPtr cancel,
                                              std::optional<PasswordStretch> password) {
  QFile measured(file);
  openForReading(measured);
  const qint64 totalSize = measured.size();
  measured.close();
  const qint64 modified = modifiedMs(QFileInfo(file));
  const ChunkLayout layout(totalSize);
  const TransferKeys transferKeys = keys ? *keys : TransferKeys::generate();
  // The pool's copy of the token keeps it alive for as long as the hashing runs.
  auto hash = [file, layout, cancel] { return hashFile(file, layout, cancel.get()); };
  Hashed hashed = co_await offload(QThreadPool::globalInstance(), std::move(hash));
  if (cancel && cancel->isCancelled()) throw CancelledException();
  const QString digest = hashed.digest;

  PrivateMeta meta;
  meta.name = name;
  meta.size = totalSize;
  meta.mime = mime;
  meta.sha256 = digest;
  meta.created = QDateTime::currentSecsSinceEpoch();
  Manifest manifest = Manifest::seal(transferKeys, layout, meta, *_aead, password);
  co_return PreparedTransfer{file,     transferKeys, layout, std::move(manifest),
                             modified, std::move(hashed.partFingerprints)};
}

QCoro::Task<std::shared_ptr<UploadState>> Sender::upload(PreparedTransfer prepared,
                                                         std::shared_ptr<UploadStore> store,
                                                         CancelTokenPtr cancel,
                                                         Progress onProgress,
                                                         StateChanged onState,
                                                         std::shared_ptr<UploadState> state) {
  if (prepared.onePass)
    throw std::invalid_argument("a one-pass transfer is sent with uploadOnePass");
  auto run = newRun(prepared, _aead, std::move(store), std::move(cancel),
                    std::move(onProgress), std::move(onState), state);
  co_await runUpload(run, _partsInFlight);
  co_return state;
}

PreparedTransfer Sender::prepareOnePass(QString file, QString mime, QString name,
                                        std::optional<TransferKeys> keys,
                                        std::optional<OnePassStart> started,
                                        std::optional<PasswordStretch> password) const {
  // Measured before anything is read: every later look at the file must find these again.
  QFile measured(file);
  openForReading(measured);
  const qint64 totalSize = measured.size();
  measured.close();
  const OnePassStart start =
      started ? *started
              : OnePassStart{QDateTime::currentSecsSinceEpoch(), modifiedMs(QFileInfo(file))};
  const ChunkLayout layout(totalSize);
  const TransferKeys transferKeys = keys ? *keys : TransferKeys::generate();
  PrivateMeta meta;
  meta.name = name;
  meta.size = totalSize;
  meta.mime = mime;
  meta.created = start.created;
  PreparedTransfer prepared{file,           transferKeys, layout,
                            Manifest::sealWithoutDigest(transferKeys, layout, meta, *_aead,
                                                        std::move(password)),
                            start.modifiedMs, {}};
  prepared.onePass = start;
  prepared.description = meta;
  return prepared;
}

QCoro::Task<Manifest> Sender::uploadOnePass(PreparedTransfer prepared,
                                            std::shared_ptr<UploadStore> store,
                                            CancelTokenPtr cancel, Progress onProgress,
                                            StateChanged onState,
                                            std::shared_ptr<UploadState> state) {
  if (!prepared.onePass)
    throw std::invalid_argument("uploadOnePass needs a transfer from prepareOnePass");
  auto run = newRun(prepared, _aead, std::move(store), std::move(cancel),
                    std::move(onProgress), std::move(onState), std::move(state));
  run->hashing = true;
  co_await runUpload(run, _partsInFlight);
  PrivateMeta meta = run->prepared.description;
  meta.sha256 = run->sha.hexDigest();
  co_return Manifest::seal(run->prepared.keys, run->prepared.layout, meta, *_aead,
                           run->prepared.manifest.password);
}

}  // namespace kavro
