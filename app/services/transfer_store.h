#pragma once
// Everything about the user's transfers that must survive a restart: the index
// transfers.json, one resume-state file per unfinished upload (<id>.upload.json) and three
// keychain entries per transfer ("k:", "o:", "u:" + id: key fragment, owner token, upload
// id; named in keychain_keys.h), and a fourth ("p:") for a transfer with a password: the key
// stretched from it. The key fragment and the owner token are kept nowhere else.
//
// Files are replaced atomically (name + ".tmp", flushed, renamed over the name). Saves of
// one file may overlap — the controller starts a state save after every part without
// waiting — so the store runs the saves of each file one after another in the order they
// were started: every finished save leaves a complete file, and the last one started wins.

#include "engine.h"
#include "resume.h"
#include "transfer_record.h"

#include <QHash>
#include <QList>
#include <QLockFile>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace kavro {

class TransferStore {
 public:
  explicit TransferStore(std::shared_ptr<Engine> engine);
  ~TransferStore();

  // The records of transfers.json in file order; empty when there is none. An index that
  // cannot be read in full (bad UTF-8 or JSON, not an array of records, one bad record) is
  // renamed to transfers.json.corrupt-<ms since epoch> and the list is empty. Fails only
  // when that rename fails.
  QCoro::Task<QList<TransferRecord>> load();
  // Replaces the index atomically. A failure leaves the previous index intact.
  QCoro::Task<void> save(QList<TransferRecord> records);
  QString _index() const;

  // Each process saves the whole list it holds, so two processes changing transfers at once
  // would overwrite each other's records. The first to ask holds transfers.lock in the data
  // folder for this store's life; a lock left by a process that has ended is taken over.
  // Answers the process id of another live holder (0 when it cannot be read), or nothing
  // when this store holds the lock — also when the folder cannot hold a lock file, since
  // every write then fails with its own sentence anyway.
  std::optional<qint64> lockOrHolder();
  // Hands the transfers over before the store itself goes (and as it goes): the lock is let
  // go once the writes started so far have ended, so whoever takes it next reads them.
  void unlock();

  // Resume states. The id must be a transfer id (std::invalid_argument otherwise).
  QString stateFile(const QString& id) const;
  QCoro::Task<void> saveState(UploadState state);
  // Absent when there is no state file or it cannot be read or decoded; the file stays.
  QCoro::Task<std::optional<UploadState>> loadState(QString id);
  // Ends when every save of id's resume state started so far has ended.
  QCoro::Task<void> stateSettled(QString id);
  QCoro::Task<void> forgetState(QString id);

  // The per-transfer secrets, written and deleted in the order k, o, u, p (p only when
  // given), each finished before the next starts. A missing entry reads as absent; any
  // other keychain failure reaches the caller (SecureStorageError), leaving entries written
  // before it in place.
  QCoro::Task<void> putSecrets(QString id, QString keyFragment, QString ownerToken,
                               QString uploadId, std::optional<QString> passwordKey = {});
  // Also forgets the resume state. Succeeds when there is nothing to forget.
  QCoro::Task<void> forgetSecrets(QString id);
  QCoro::Task<std::optional<QString>> key(QString id);
  QCoro::Task<std::optional<QString>> ownerToken(QString id);
  QCoro::Task<std::optional<QString>> uploadId(QString id);
  // b64u of the 32-byte key stretched from the transfer's password; absent without one.
  QCoro::Task<std::optional<QString>> passwordKey(QString id);

 private:
  class Writer;
  QCoro::Task<std::optional<QString>> _read(QString (*entryOf)(const QString&), QString id);

  std::shared_ptr<Engine> _engine;
  std::shared_ptr<Writer> _writer;
  std::unique_ptr<QLockFile> _lock;
};

}  // namespace kavro
