#pragma once
// The secure storage of the desktop: QtKeychain over the macOS Keychain on a Mac and the
// Secret Service (gnome-keyring, KWallet) on Linux.

#include "secure_storage.h"

namespace kavro {

class KeychainStorage final : public SecureStorage {
 public:
  // The one service name under which the application keeps every entry.
  static inline const QString defaultService = QStringLiteral("KAVROFerrow");

  explicit KeychainStorage(QString service = defaultService) : _service(std::move(service)) {}

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

 private:
  QString _service;
};

}  // namespace kavro
