/*
 * Downloads the update feed, parses it and compares its newest version with this build's number.
 * The timer and direct callers go through the same coroutine, and failures travel in its task. A
 * feed must be set before a check can succeed, and scheduled checks begin only once an interval is
 * given.
 */
#include "auto_updater.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <qcoro/qcoronetworkreply.h>

namespace kavro {

QString UpdateCheckResult::message() const {
  if (!updateAvailable)
    return current.appName + u' ' + current.versionText() + QStringLiteral(" is up to date.");
  // Reading newest relies on updateAvailable being true only when an item is present, as
  // checkForUpdates ensures.
  QString text = current.appName + u' ' + newest->displayVersion() +
                 QStringLiteral(" is available; you have ") + current.versionText() + u'.';
  const QUrl where = newest->whereToGet();
  if (!where.isEmpty()) text += QStringLiteral(" Get it at ") + where.toDisplayString() + u'.';
  return text;
}

AppcastUpdater::AppcastUpdater(PackageInfo current)
    : _current(std::move(current)), _http(std::make_unique<QNetworkAccessManager>()) {
  // Scheduled checks are quiet: their failures wait for the next turn.
  QObject::connect(&_schedule, &QTimer::timeout, [this] {
    // The empty error handler swallows whatever the check throws, including the error for an unset
    // feed.
    checkForUpdates(true).then([](const UpdateCheckResult&) {}, [](const std::exception&) {});
  });
}

AppcastUpdater::~AppcastUpdater() = default;

QCoro::Task<void> AppcastUpdater::setFeedUrl(QUrl url) {
  if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http"))
    throw std::invalid_argument("The update feed must be an http or https address, not \"" +
                                url.toDisplayString().toStdString() + "\".");
  _feed = std::move(url);
  co_return;
}

QCoro::Task<void> AppcastUpdater::setScheduledCheckInterval(std::chrono::seconds interval) {
  if (interval.count() <= 0)
    throw std::invalid_argument("The update check interval must be positive.");
  // Starting a running timer restarts it, so the next check comes one full interval from now.
  _schedule.start(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
  co_return;
}

QCoro::Task<UpdateCheckResult> AppcastUpdater::checkForUpdates(bool inBackground) {
  if (_feed.isEmpty()) throw UpdateCheckError("No update feed is set, so updates cannot be checked.");
  QNetworkRequest request(_feed);
  request.setTransferTimeout(30000);
  // Deletion is deferred because the coroutine may resume from within the reply's own finished
  // signal.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
      _http->get(request), [](QNetworkReply* r) { r->deleteLater(); });
  co_await reply.get();
  if (reply->error() != QNetworkReply::NoError)
    throw UpdateCheckError(("Could not check for updates at " + _feed.toDisplayString() + ": " +
                            reply->errorString() + ". Try again later.")
                               .toStdString());
  UpdateCheckResult result;
  result.current = _current;
  // Parse errors are rethrown as UpdateCheckError, so callers have one type to catch.
  try {
    result.newest = newestItem(parseAppcast(reply->readAll()));
  } catch (const std::exception& e) {
    throw UpdateCheckError(std::string("Could not check for updates: ") + e.what());
  }
  // An equal version compares as 0 and is not an update.
  result.updateAvailable =
      result.newest && compareVersions(result.newest->version, _current.buildNumber) > 0;
  if (inBackground && result.updateAvailable && _onUpdateFound) _onUpdateFound(result);
  co_return result;
}

}  // namespace kavro
