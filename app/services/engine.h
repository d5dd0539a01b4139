#pragma once
// The long-lived services the application's state stands on: the AEAD provider, the
// transfer API client, the data folder and this installation's device id. A process starts
// one and shares it (the state layer's Providers holds it); nothing in it is closed at exit.

#include "aead.h"
#include "api_client.h"
#include "platform.h"
#include "settings.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>

namespace kavro {

class Engine {
 public:
  // Builds a new Engine, in order: the AEAD provider (libsodium, else the portable one,
  // silently); the data folder (created, and open to its owner only, as are its files);
  // the device id (keychain "device-id", else the device-id file, else a new random one
  // stored in the keychain, or in the file when the keychain refuses); the API client with
  // the token stored under "halcyra-token" (keychain_keys.h). Keychain read failures count
  // as no value. Fails with FileError when the data folder cannot be found, made or closed
  // to others, or the device-id file cannot be read or written.
  static QCoro::Task<std::shared_ptr<Engine>> init(std::shared_ptr<Platform> platform,
                                                   Settings settings);

  const AeadPtr& aead() const { return _aead; }
  const std::shared_ptr<ApiClient>& api() const { return _api; }
  // The data folder: the per-user application-data directory + "/KAVROFerrow".
  const QString& dir() const { return _dir; }
  const QString& deviceId() const { return _deviceId; }
  // The keychain, shared by every entry the application keeps.
  const std::shared_ptr<SecureStorage>& storage() const { return _storage; }

  // The path of name inside the data folder; no input or output.
  QString file(const QString& name) const { return _dir + u'/' + name; }

  Engine(AeadPtr aead, std::shared_ptr<ApiClient> api, QString dir, QString deviceId,
         std::shared_ptr<SecureStorage> storage);

 private:
  AeadPtr _aead;
  std::shared_ptr<ApiClient> _api;
  QString _dir;
  QString _deviceId;
  std::shared_ptr<SecureStorage> _storage;
};

}  // namespace kavro
