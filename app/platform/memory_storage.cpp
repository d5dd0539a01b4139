/*
 * Serves the secure storage calls from a hash, with flags that make them fail on demand.
 */
#include "memory_storage.h"

namespace kavro {

QCoro::Task<std::optional<QString>> MemoryStorage::read(QString key) {
  // Tested before the lookup, so even a missing key throws instead of reading as absent.
  if (_failReads)
    throw SecureStorageError("The keychain could not be read (reads are switched off).");
  auto it = _entries.constFind(key);
  if (it == _entries.constEnd()) co_return std::nullopt;
  co_return *it;
}

QCoro::Task<void> MemoryStorage::write(QString key, QString value) {
  if (_refuseWrites)
    throw SecureStorageError("The keychain refused to store \"" + key.toStdString() + "\".");
  _entries.insert(key, value);
  co_return;
}

QCoro::Task<void> MemoryStorage::remove(QString key) {
  if (_refuseWrites)
    throw SecureStorageError("The keychain refused to delete \"" + key.toStdString() + "\".");
  // Removing an absent key does nothing.
  _entries.remove(key);
  co_return;
}

}  // namespace kavro
