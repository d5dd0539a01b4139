#pragma once
// Keeps the application up to date from an update feed (an appcast): where the feed is,
// how often to look on its own, and a check that is either quiet (background) or asked
// for by the user (interactive).

#include "appcast.h"
#include "package_info.h"

#include <QTimer>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace kavro {

// The feed could not be fetched or read, or no feed was set.
class UpdateCheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UpdateCheckResult {
  PackageInfo current;
  std::optional<AppcastItem> newest;  // the feed's newest item; absent for an empty feed
  bool updateAvailable = false;       // newest is newer than this build

  // The sentence shown after an interactive check: whether there is a newer version and
  // where to get it.
  QString message() const;
};

class AutoUpdater {
 public:
  virtual ~AutoUpdater() = default;
  virtual QCoro::Task<void> setFeedUrl(QUrl url) = 0;
  // The interval of the updater's own repeated background checks.
  virtual QCoro::Task<void> setScheduledCheckInterval(std::chrono::seconds interval) = 0;
  // A background check tells no one unless it finds an update; an interactive one answers
  // with its result either way. Throws UpdateCheckError.
  virtual QCoro::Task<UpdateCheckResult> checkForUpdates(bool inBackground) = 0;
};

// Fetches the appcast itself and compares the newest item's sparkle:version with this
// build's number, as Sparkle compares it with the bundle version (CFBundleVersion).
class AppcastUpdater final : public AutoUpdater {
 public:
  explicit AppcastUpdater(PackageInfo current);
  ~AppcastUpdater() override;

  QCoro::Task<void> setFeedUrl(QUrl url) override;
  QCoro::Task<void> setScheduledCheckInterval(std::chrono::seconds interval) override;
  QCoro::Task<UpdateCheckResult> checkForUpdates(bool inBackground) override;

  // Called when a background or scheduled check finds a newer version (the UI shows it).
  void setOnUpdateFound(std::function<void(const UpdateCheckResult&)> callback) {
    _onUpdateFound = std::move(callback);
  }

 private:
  PackageInfo _current;
  QUrl _feed;
  std::unique_ptr<QNetworkAccessManager> _http;
  QTimer _schedule;
  std::function<void(const UpdateCheckResult&)> _onUpdateFound;
};

}  // namespace kavro
