#include "engine.h"

#include "data_files.h"
#include "errors.h"
#include "keychain_keys.h"
#include "keys.h"
#include "off_loop.h"

#include <QStandardPaths>

namespace kavro {

namespace {

QCoro::Task<AeadPtr> chooseAead(bool openssl, std::shared_ptr<SodiumLoader> loader) {
  if (openssl)
    if (auto provider = OpensslAead::create()) co_return provider;
  // Whatever goes wrong with libsodium, the portable provider seals the same bytes.
  std::shared_ptr<const Sodium> sodium;
  try {
    if (loader) sodium = co_await loader->load();
  } catch (...) {
  }
  if (sodium) {
    try {
      co_return SodiumAead::fromSodium(sodium);
    } catch (...) {
    }
  }
  co_return std::make_shared<PortableAead>();
}

// A keychain read that fails counts as no value.
QCoro::Task<std::optional<QString>> readQuietly(std::shared_ptr<SecureStorage> storage, QString key) {
  try {
    co_return co_await storage->read(key);
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<QString> findDeviceId(std::shared_ptr<SecureStorage> storage, QString file) {
  std::optional<QString> id = co_await readQuietly(storage, keychain::deviceId);
  if (!id || id->isEmpty()) {
    const auto text = co_await offLoop(readFileIfExists, file);
    if (text) id = QString::fromUtf8(*text).trimmed();
  }
  if (id && !id->isEmpty()) co_return *id;

  const QString fresh = TransferKeys::b64u(TransferKeys::randomBytes(16));
  bool stored = true;
  try {
    co_await storage->write(keychain::deviceId, fresh);
  } catch (...) {
    stored = false;
  }
  const QByteArray bytes = fresh.toUtf8();
  if (!stored) co_await offLoop(writeFileAtomically, file, bytes);
  co_return fresh;
}

}  // namespace

Engine::Engine(AeadPtr aead, std::shared_ptr<ApiClient> api, QString dir, QString deviceId,
               std::shared_ptr<SecureStorage> storage)
    : _aead(std::move(aead)),
      _api(std::move(api)),
      _dir(std::move(dir)),
      _deviceId(std::move(deviceId)),
      _storage(std::move(storage)) {}

QCoro::Task<std::shared_ptr<Engine>> Engine::init(std::shared_ptr<Platform> platform,
                                                  Settings settings) {
  AeadPtr aead = co_await chooseAead(platform->opensslSealing, platform->sodiumLoader);

  const QString base = platform->dataBaseDir.isEmpty()
                           ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                           : platform->dataBaseDir;
  if (base.isEmpty())
    throw FileError("The per-user data folder of this system could not be found; set HOME "
                    "or XDG_DATA_HOME.");
  const QString dir = base + QStringLiteral("/KAVROFerrow");
  // Created closed, and closed again if an older version or anyone else opened it.
  co_await offLoop(makePrivateDirectory, dir);

  const auto storage = platform->secureStorage;
  const QString deviceIdFile = dir + QStringLiteral("/device-id");
  const QString deviceId = co_await findDeviceId(storage, deviceIdFile);

  auto api = std::make_shared<ApiClient>(settings.apiBase);
  // Receiving pages live on the API's own origin or on the product site; a share link
  // anywhere else would hand its key to that host.
  api->setLinkOrigins({settings.productSite});
  const std::optional<QString> token = co_await readQuietly(storage, keychain::accountToken);
  api->setToken(token);

  auto engine = std::make_shared<Engine>(std::move(aead), std::move(api), dir, deviceId, storage);
  co_return engine;
}

}  // namespace kavro
