#pragma once
// Secrets kept by the operating system's secret store: a text value under a text key.
// Every entry of the application lives under one service name with one set of options.

#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>
#include <stdexcept>

namespace kavro {

// The secret store failed for a reason other than a missing entry.
class SecureStorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  // The value under key, or absent when there is no such entry.
  // Throws SecureStorageError for any other failure.
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  // Creates or replaces the entry. Throws SecureStorageError.
  virtual QCoro::Task<void> write(QString key, QString value) = 0;
  // Deletes the entry; a key without an entry is no error. Throws SecureStorageError.
  virtual QCoro::Task<void> remove(QString key) = 0;
};

}  // namespace kavro
