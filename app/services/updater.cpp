/*
 * Drives the platform's auto-updater from two coroutines that differ in what a failure does: the
 * one run at start swallows it, while the check asked for by hand passes it to the caller.
 */
#include "updater.h"

namespace kavro {

QCoro::Task<void> Updater::init(std::shared_ptr<Platform> platform, Settings settings) {
  try {
    const auto updater = platform->autoUpdater;
    // Having no updater is a normal case here, unlike in checkNow.
    if (!updater) co_return;
    const QUrl feed = settings.updateFeed();
    co_await updater->setFeedUrl(feed);
    co_await updater->setScheduledCheckInterval(checkInterval);
    co_await updater->checkForUpdates(true);
  } catch (...) {
    // A broken or unreachable update service must never disturb the application.
  }
}

QCoro::Task<UpdateCheckResult> Updater::checkNow(std::shared_ptr<Platform> platform) {
  if (!platform->autoUpdater) throw UpdateCheckError("This build has no updater.");
  co_return co_await platform->autoUpdater->checkForUpdates(false);
}

}  // namespace kavro
