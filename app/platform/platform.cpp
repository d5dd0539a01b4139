/*
 * Assembles the plug-ins for a real run, leaving dataBaseDir empty.
 */
#include "platform.h"

#include "keychain_storage.h"

namespace kavro {

std::shared_ptr<Platform> Platform::ofThisMachine() {
  auto platform = std::make_shared<Platform>();
  platform->packageInfo = PackageInfo::ofThisBuild();
  platform->secureStorage = std::make_shared<KeychainStorage>();
  platform->sodiumLoader = std::make_shared<SystemSodiumLoader>();
  platform->urlOpener = std::make_shared<XdgUrlOpener>();
  // Needs packageInfo filled in first, since the updater receives its build number here.
  platform->autoUpdater = std::make_shared<AppcastUpdater>(platform->packageInfo);
  return platform;
}

}  // namespace kavro
