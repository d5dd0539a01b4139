#pragma once
// What this build of the application is, as the build system stamped it.

#include <QString>

namespace kavro {

struct PackageInfo {
  QString appName;      // "KAVROFerrow"
  QString version;      // the marketing version, e.g. "0.1.0"
  QString buildNumber;  // increases with every release build; what update feeds compare

  // The values of this build (project version and the KAVRO_BUILD_NUMBER cache variable).
  static PackageInfo ofThisBuild();
  // "0.1.0 (1)"
  QString versionText() const { return version + QStringLiteral(" (") + buildNumber + u')'; }
};

}  // namespace kavro
