#pragma once
// The plug-ins the application calls, filled in by whoever starts it: the desktop host,
// the command line, or a test. One Platform stands for one process.

#include "auto_updater.h"
#include "package_info.h"
#include "secure_storage.h"
#include "sodium_loader.h"
#include "url_opener.h"

#include <QString>

#include <memory>

namespace kavro {

struct Platform {
  std::shared_ptr<SecureStorage> secureStorage;
  std::shared_ptr<SodiumLoader> sodiumLoader;
  // Seal with OpenSSL where it has ChaCha20-Poly1305 (the fastest of the three providers);
  // false leaves libsodium, then the portable provider.
  bool opensslSealing = true;
  std::shared_ptr<UrlOpener> urlOpener;
  std::shared_ptr<AutoUpdater> autoUpdater;
  PackageInfo packageInfo;
  // The per-user application-data directory; empty means the platform's own
  // (QStandardPaths::GenericDataLocation). Tests point it at a temporary folder.
  QString dataBaseDir;

  // The real plug-ins of this machine: the system keychain, the system's libsodium,
  // xdg-open and the appcast updater.
  static std::shared_ptr<Platform> ofThisMachine();
};

}  // namespace kavro
