#pragma once
// Keeps the installed application up to date through the platform's auto-updater: init
// configures it and starts a quiet check at start; checkNow is the user's "Check now".

#include "platform.h"
#include "settings.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace kavro {

class Updater {
 public:
  static constexpr std::chrono::seconds checkInterval{86400};  // once a day

  // Sets the feed (the product site's "/update/appcast-macos.xml"), then the daily
  // interval, then starts a background check, each after the one before. Never fails:
  // the first failure ends it silently.
  static QCoro::Task<void> init(std::shared_ptr<Platform> platform, Settings settings);
  // An interactive check; relies on init having set the feed. Failures reach the caller.
  static QCoro::Task<UpdateCheckResult> checkNow(std::shared_ptr<Platform> platform);
};

}  // namespace kavro
