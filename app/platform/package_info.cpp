#include "package_info.h"

namespace kavro {

PackageInfo PackageInfo::ofThisBuild() {
  return {QStringLiteral(KAVRO_APP_NAME), QStringLiteral(KAVRO_VERSION),
          QStringLiteral(KAVRO_BUILD)};
}

}  // namespace kavro
