#include "transfer_store.h"

#include <functional>

#include "data_files.h"
#include "errors.h"
#include "keychain_keys.h"
#include "off_loop.h"
#include "transfer_id.h"

#include <QDateTime>
#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QStringDecoder>
#include <QThreadPool>
#include <qcoro/qcorofuture.h>

namespace kavro {

// Orders the writes and the removal of each file. The jobs of one path form a chain: each
// runs on the thread pool once the one started before it has ended, so they never share the
// temporary file and finish in the order they were started (a removal started after a
// write can never be undone by it). A failed job does not stop the next.
class TransferStore::Writer {
 public:
  QCoro::Task<void> write(QString path, QByteArray data) {
    return run(path, [path, data] { writeFileAtomically(path, data); });
  }
  // The same, with the bytes made on the pool in the job's turn.
  QCoro::Task<void> write(QString path, std::function<QByteArray()> make) {
    return run(path, [path, make] { writeFileAtomically(path, make()); });
  }
  QCoro::Task<void> remove(QString path) {
    return run(path, [path] { removeFileIfExists(path); });
  }
  // Holds the lock until every job started so far has ended, then unlocks it: another
  // store that takes the transfers over reads what this one wrote last.
  void releaseWhenIdle(std::unique_ptr<QLockFile> lock) {
    _lock = std::move(lock);
    if (_chains.isEmpty()) _lock.reset();
  }
  // Ends when every job of path started so far has ended, so a read sees the last write.
  QCoro::Task<void> settled(QString path) {
    if (!_chains.contains(path)) co_return;
    QFuture<void> last = _chains[path].last;
    co_await last;
  }

 private:
  QCoro::Task<void> run(QString path, std::function<void()> work) {
    Chain& chain = _chains[path];
    QFuture<void> before = chain.last;
    QPromise<void> ended;
    ended.start();
    chain.last = ended.future();
    ++chain.pending;
    std::exception_ptr error;
    try {
      co_await before;  // a path's first job finds a default future, already finished
      co_await offload(QThreadPool::globalInstance(), work);
    } catch (...) {
      error = std::current_exception();
    }
    ended.finish();
    // _chains may have been rehashed meanwhile: look the chain up again.
    if (--_chains[path].pending == 0) _chains.remove(path);
    if (_chains.isEmpty()) _lock.reset();
    if (error) std::rethrow_exception(error);
  }

  struct Chain {
    QFuture<void> last;
    int pending = 0;
  };
  QHash<QString, Chain> _chains;
  std::unique_ptr<QLockFile> _lock;  // handed over by a store that has let go
};

namespace {

const QString indexName = QStringLiteral("transfers.json");

QString decodeUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder(bytes);
  if (decoder.hasError()) throw FormatError("the text is not valid UTF-8");
  return text;
}

QList<TransferRecord> parseIndex(const QByteArray& bytes) {
  const QString text = decodeUtf8(bytes);
  const Json json = Json::parse(text.toStdString());  // throws on invalid JSON
  if (!json.is_array()) throw TypeError("the index is not a JSON array");
  QList<TransferRecord> records;
  for (const Json& element : json) {
    if (!element.is_object()) throw TypeError("an index entry is not a JSON object");
    records << TransferRecord::fromJson(element);
  }
  return records;
}

}  // namespace

TransferStore::TransferStore(std::shared_ptr<Engine> engine)
    : _engine(std::move(engine)), _writer(std::make_shared<Writer>()) {}

TransferStore::~TransferStore() { unlock(); }

QString TransferStore::_index() const { return _engine->file(indexName); }

std::optional<qint64> TransferStore::lockOrHolder() {
  if (_lock && _lock->isLocked()) return std::nullopt;
  const QString path = _engine->file(QStringLiteral("transfers.lock"));
  _lock = std::make_unique<QLockFile>(path);
  // Held for as long as the program runs: only a holder that has ended makes it stale,
  // never the lock's age.
  _lock->setStaleLockTime(0);
  if (_lock->tryLock(0)) {
    // Made with the umask's rights; like every file of the folder it is the owner's only.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    return std::nullopt;
  }
  if (_lock->error() != QLockFile::LockFailedError) return std::nullopt;
  qint64 pid = 0;  // stays 0 when the holder cannot be read
  _lock->getLockInfo(&pid, nullptr, nullptr);
  return pid;
}

void TransferStore::unlock() {
  if (_lock && _lock->isLocked()) _writer->releaseWhenIdle(std::move(_lock));
  _lock.reset();
}

QString TransferStore::stateFile(const QString& id) const {
  checkTransferId(id);
  return _engine->file(id + QStringLiteral(".upload.json"));
}

QCoro::Task<QList<TransferRecord>> TransferStore::load() {
  const QString path = _index();
  std::optional<QByteArray> bytes;
  bool readable = true;
  try {
    bytes = co_await offLoop(readFileIfExists, path);
  } catch (const FileError&) {
    readable = false;
  }
  if (readable && !bytes) co_return {};
  if (readable) {
    const QByteArray text = *bytes;
    try {
      // Off the loop: thousands of records take longer to read than a frame lasts.
      QList<TransferRecord> records = co_await offLoop(parseIndex, text);
      co_return records;
    } catch (...) {
      // One bad record discards the whole list; the file is kept aside, never read again.
    }
  }
  const QString aside =
      path + QStringLiteral(".corrupt-") + QString::number(QDateTime::currentMSecsSinceEpoch());
  co_await offLoop(renameFile, path, aside);
  co_return {};
}

QCoro::Task<void> TransferStore::save(QList<TransferRecord> records) {
  auto writer = _writer;  // keeps the chains alive even if the store goes first
  const QString path = _index();
  // Written out on the pool (thousands of records take longer than a frame lasts), in its
  // turn among the index's writes, so saves still land in the order they were made.
  std::function<QByteArray()> text = [records] {
    Json array = Json::array();
    for (const TransferRecord& record : records) array.push_back(record.toJson());
    return QByteArray::fromStdString(array.dump());
  };
  co_await writer->write(path, text);
}

QCoro::Task<void> TransferStore::saveState(UploadState state) {
  const QString path = stateFile(state.id());
  auto writer = _writer;
  const QByteArray text = state.encode().toUtf8();
  co_await writer->write(path, text);
}

QCoro::Task<std::optional<UploadState>> TransferStore::loadState(QString id) {
  const QString path = stateFile(id);
  // Part saves are started without waiting: read what the last of them wrote.
  auto writer = _writer;
  co_await writer->settled(path);
  try {
    const auto bytes = co_await offLoop(readFileIfExists, path);
    if (!bytes) co_return std::nullopt;
    co_return UploadState::decode(decodeUtf8(*bytes));
  } catch (...) {
    // Any unreadable state means starting that upload over; the file is left for a look.
    co_return std::nullopt;
  }
}

QCoro::Task<void> TransferStore::stateSettled(QString id) {
  const QString path = stateFile(id);
  auto writer = _writer;
  co_await writer->settled(path);
}

QCoro::Task<void> TransferStore::forgetState(QString id) {
  const QString path = stateFile(id);
  auto writer = _writer;
  co_await writer->remove(path);
}

QCoro::Task<void> TransferStore::putSecrets(QString id, QString keyFragment, QString ownerToken,
                                            QString uploadId, std::optional<QString> passwordKey) {
  checkTransferId(id);
  const auto storage = _engine->storage();
  const QString k = keychain::keyFragmentOf(id), o = keychain::ownerTokenOf(id),
                u = keychain::uploadIdOf(id), p = keychain::passwordKeyOf(id);
  co_await storage->write(k, keyFragment);
  co_await storage->write(o, ownerToken);
  co_await storage->write(u, uploadId);
  if (passwordKey) co_await storage->write(p, *passwordKey);
}

QCoro::Task<void> TransferStore::forgetSecrets(QString id) {
  checkTransferId(id);
  const auto storage = _engine->storage();
  const QString k = keychain::keyFragmentOf(id), o = keychain::ownerTokenOf(id),
                u = keychain::uploadIdOf(id), p = keychain::passwordKeyOf(id);
  co_await storage->remove(k);
  co_await storage->remove(o);
  co_await storage->remove(u);
  co_await storage->remove(p);
  co_await forgetState(id);
}

QCoro::Task<std::optional<QString>> TransferStore::_read(QString (*entryOf)(const QString&),
                                                         QString id) {
  checkTransferId(id);
  const auto storage = _engine->storage();
  const QString entry = entryOf(id);
  co_return co_await storage->read(entry);
}

QCoro::Task<std::optional<QString>> TransferStore::key(QString id) {
  return _read(keychain::keyFragmentOf, std::move(id));
}
QCoro::Task<std::optional<QString>> TransferStore::ownerToken(QString id) {
  return _read(keychain::ownerTokenOf, std::move(id));
}
QCoro::Task<std::optional<QString>> TransferStore::uploadId(QString id) {
  return _read(keychain::uploadIdOf, std::move(id));
}
QCoro::Task<std::optional<QString>> TransferStore::passwordKey(QString id) {
  return _read(keychain::passwordKeyOf, std::move(id));
}

}  // namespace kavro
