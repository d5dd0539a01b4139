#pragma once
// Secure storage held in memory, for tests and for runs that must not touch the user's
// keychain. It can be told to refuse writes or fail reads, as a locked or missing
// keychain does.

#include "secure_storage.h"

#include <QHash>

namespace kavro {

class MemoryStorage final : public SecureStorage {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

  // Writes (and deletes) throw SecureStorageError while set.
  void setRefuseWrites(bool refuse) { _refuseWrites = refuse; }
  // Reads throw SecureStorageError while set.
  void setFailReads(bool fail) { _failReads = fail; }

  // Direct access for test set-up and checks; no failure injection here.
  QHash<QString, QString>& entries() { return _entries; }

 private:
  QHash<QString, QString> _entries;
  bool _refuseWrites = false;
  bool _failReads = false;
};

}  // namespace kavro
