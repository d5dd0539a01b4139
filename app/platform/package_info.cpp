/*
 * Fills PackageInfo from string macros fixed when the program is built.
 */
#include "package_info.h"

#include "kavro_version.h"

namespace kavro {

PackageInfo PackageInfo::ofThisBuild() {
  return {QStringLiteral(KAVRO_APP_NAME), QStringLiteral(KAVRO_VERSION),
          QStringLiteral(KAVRO_BUILD)};
}

}  // namespace kavro
