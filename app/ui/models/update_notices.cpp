/*
 * Turns the outcome of an update check, a result or an exception, into a notice and holds the one
 * currently shown. Background finds and the answers to checkNow() both end in show(), which swaps
 * the notice, sets the expiry timer and emits changed(). Until attach() has supplied a platform,
 * checkNow() and openAction() return without doing anything.
 */
#include "update_notices.h"

#include "updater.h"
#include "url_opener.h"

namespace kavro::ui {

UpdateNotice updateNotice(const UpdateCheckResult& result, bool interactive) {
  if (result.updateAvailable && result.newest) {
    UpdateNotice n{UpdateNoticeKind::available,
                   result.current.appName + u' ' + result.newest->displayVersion() +
                       QStringLiteral(" is available. You have ") + result.current.versionText() +
                       u'.',
                   QString(), result.newest->whereToGet()};
    // Without a URL the label stays empty too, so no button is offered that openAction() would
    // ignore.
    if (!n.actionUrl.isEmpty()) n.actionLabel = QStringLiteral("Download");
    return n;
  }
  if (!interactive) return {};
  return {UpdateNoticeKind::upToDate,
          QStringLiteral("You are up to date: ") + result.current.appName + u' ' +
              result.current.versionText() + QStringLiteral(" is the newest version."),
          QString(), QUrl()};
}

UpdateNotice updateFailure(std::exception_ptr error) {
  QString why;
  try {
    // Rethrowing is how the stored exception's type is recovered; error must not be null.
    std::rethrow_exception(error);
  } catch (const UpdateCheckError& e) {
    // Already a whole sentence that names what failed.
    return {UpdateNoticeKind::failed, QString::fromStdString(e.what()), QString(), QUrl()};
  } catch (const std::exception& e) {
    why = QString::fromStdString(e.what());
  } catch (...) {
    why = QStringLiteral("an unknown failure.");
  }
  return {UpdateNoticeKind::failed, QStringLiteral("Could not check for updates: ") + why,
          QString(), QUrl()};
}

UpdateNotices::UpdateNotices(QObject* parent, std::chrono::milliseconds shownFor)
    : QObject(parent) {
  _expiry.setSingleShot(true);
  _expiry.setInterval(shownFor);
  connect(&_expiry, &QTimer::timeout, this, &UpdateNotices::dismiss);
}

UpdateNotices::~UpdateNotices() = default;

void UpdateNotices::attach(std::shared_ptr<Platform> platform) {
  _platform = std::move(platform);
  if (auto appcast = std::dynamic_pointer_cast<AppcastUpdater>(_platform->autoUpdater)) {
    // The updater may hold this callback longer than this object lives; the QPointer then reads
    // null.
    const QPointer<UpdateNotices> self(this);
    appcast->setOnUpdateFound([self](const UpdateCheckResult& result) {
      if (self) self->show(updateNotice(result, false));
    });
  }
}

QString UpdateNotices::kind() const {
  switch (_notice.kind) {
    case UpdateNoticeKind::none: break;
    case UpdateNoticeKind::available: return QStringLiteral("available");
    case UpdateNoticeKind::upToDate: return QStringLiteral("upToDate");
    case UpdateNoticeKind::failed: return QStringLiteral("failed");
  }
  return {};
}

void UpdateNotices::show(UpdateNotice notice) {
  // An equal notice neither restarts the timer nor emits, so dismissing when nothing is shown is a
  // no-op.
  if (notice == _notice) return;
  _notice = std::move(notice);
  const bool informs =
      _notice.kind == UpdateNoticeKind::upToDate || _notice.kind == UpdateNoticeKind::failed;
  // The stop matters: with 6000 ms, a failure at 0 followed by an available notice at 4000 would
  // otherwise take the latter away at 6000.
  if (informs)
    _expiry.start();
  else
    _expiry.stop();
  emit changed();
}

void UpdateNotices::checkNow() {
  if (_checking || !_platform) return;
  _check();
}

QCoro::Task<void> UpdateNotices::_check() {
  // This object may be destroyed during the await, so afterwards members are reached only through
  // self.
  const QPointer<UpdateNotices> self(this);
  const std::shared_ptr<Platform> platform = _platform;
  _checking = true;
  emit changed();
  UpdateNotice notice;
  try {
    auto found = co_await Updater::checkNow(platform);
    notice = updateNotice(found, true);
  } catch (...) {
    notice = updateFailure(std::current_exception());
  }
  if (!self) co_return;
  self->_checking = false;
  // Cleared without a signal: the new notice then always differs, and the changed() from show()
  // also announces that checking has ended.
  self->_notice = {};  // a repeated outcome still shows again
  self->show(std::move(notice));
}

void UpdateNotices::dismiss() { show({}); }

void UpdateNotices::openAction() {
  if (_notice.actionUrl.isEmpty() || !_platform || !_platform->urlOpener) return;
  try {
    _platform->urlOpener->open(_notice.actionUrl);
  } catch (const std::exception& e) {
    // The text is built from the old notice's URL before show() replaces it.
    show({UpdateNoticeKind::failed,
          QStringLiteral("Could not open ") + _notice.actionUrl.toDisplayString() +
              QStringLiteral(": ") + QString::fromStdString(e.what()),
          QString(), QUrl()});
  }
}

}  // namespace kavro::ui
