#pragma once
// What the window says about updates. A background check that finds a newer version, and
// every "Check now", end in a notice: the newer version with a button that opens where to
// get it, "up to date" (only when asked), or why the check failed. Nothing is downloaded
// or installed without the user. A notice that only informs ("up to date", a failure)
// goes by itself after a few seconds; one that offers a newer version stays until acted on
// or dismissed.

#include "auto_updater.h"
#include "platform.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>

namespace kavro::ui {

enum class UpdateNoticeKind { none, available, upToDate, failed };

struct UpdateNotice {
  UpdateNoticeKind kind = UpdateNoticeKind::none;
  QString text;
  QString actionLabel;  // empty: no button
  QUrl actionUrl;

  friend bool operator==(const UpdateNotice&, const UpdateNotice&) = default;
};

// The notice after a check; a background check that found nothing shows none.
UpdateNotice updateNotice(const UpdateCheckResult& result, bool interactive);
UpdateNotice updateFailure(std::exception_ptr error);

class UpdateNotices : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QString kind READ kind NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY changed)
  Q_PROPERTY(bool checking READ checking NOTIFY changed)

 public:
  static constexpr std::chrono::milliseconds kShownFor{6000};

  explicit UpdateNotices(QObject* parent = nullptr,
                         std::chrono::milliseconds shownFor = kShownFor);
  ~UpdateNotices() override;

  // Listens to the platform's updater's background checks (when it tells of them).
  void attach(std::shared_ptr<Platform> platform);

  const UpdateNotice& notice() const { return _notice; }
  bool shown() const { return _notice.kind != UpdateNoticeKind::none; }
  QString kind() const;
  QString text() const { return _notice.text; }
  QString actionLabel() const { return _notice.actionLabel; }
  bool checking() const { return _checking; }

  // "Check now": an interactive check whose outcome becomes the notice.
  Q_INVOKABLE void checkNow();
  Q_INVOKABLE void dismiss();
  // The notice's button: opens where to get the newer version, in the browser.
  Q_INVOKABLE void openAction();
  void show(UpdateNotice notice);

 signals:
  void changed();

 private:
  QCoro::Task<void> _check();

  std::shared_ptr<Platform> _platform;
  UpdateNotice _notice;
  bool _checking = false;
  QTimer _expiry;
};

}  // namespace kavro::ui
