#include "desktop_file_picker.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QFileDialog>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QUrl>
#include <qcoro/qcorodbuspendingcall.h>
#include <qcoro/qcorosignal.h>

#include <memory>

namespace kavro::host {

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kChooser = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kTitle = QStringLiteral("Choose a file to send");

// The portal's answer to one request, as a signal to await.
class PortalResponse : public QObject {
  Q_OBJECT
 public slots:
  void response(uint code, const QVariantMap& results) { emit done(code, results); }
 signals:
  void done(uint code, QVariantMap results);
};

// How the portal names a window of this display: "x11:<hex id>"; other platforms get none,
// and the chooser then opens on its own.
QString parentHandle(QWindow* window) {
  if (!window || QGuiApplication::platformName() != u"xcb") return {};
  return QStringLiteral("x11:") + QString::number(window->winId(), 16);
}

}  // namespace

QCoro::Task<std::optional<QString>> DesktopFilePicker::pickFile() {
  // One picker at a time: a second press while one is open does nothing.
  if (_picking) co_return std::nullopt;
  _picking = true;
  std::optional<std::optional<QString>> fromPortal;
  try {
    fromPortal = co_await _fromPortal();
  } catch (...) {
  }
  std::optional<QString> chosen;
  if (fromPortal) {
    chosen = *fromPortal;
  } else {
    qInfo("No desktop portal offers a file chooser; Qt's own file dialog opens instead.");
    chosen = co_await _fromWidgetDialog();
  }
  _picking = false;
  co_return chosen;
}

QCoro::Task<std::optional<std::optional<QString>>> DesktopFilePicker::_fromPortal() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) co_return std::nullopt;
  // The request's object path is known before the call (from our bus name and the token),
  // so its answer is listened for before it can be sent.
  const QString token =
      QStringLiteral("kavroferrow%1").arg(QRandomGenerator::global()->generate());
  QString sender = bus.baseService().mid(1);
  sender.replace(u'.', u'_');
  const QString requestPath =
      QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
  PortalResponse response;
  if (!bus.connect(kPortal, requestPath, kRequest, QStringLiteral("Response"), &response,
                   SLOT(response(uint, QVariantMap))))
    co_return std::nullopt;

  QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kChooser,
                                                     QStringLiteral("OpenFile"));
  const QVariantMap options{{QStringLiteral("handle_token"), token},
                            {QStringLiteral("modal"), true},
                            {QStringLiteral("multiple"), false}};
  call << parentHandle(_window) << kTitle << options;
  // A portal that has to be started first answers within seconds; one that never does
  // counts as none.
  QDBusPendingCall pending = bus.asyncCall(call, 15000);
  co_await pending;
  const QDBusPendingReply<QDBusObjectPath> reply = pending;
  if (reply.isError()) {
    bus.disconnect(kPortal, requestPath, kRequest, QStringLiteral("Response"), &response,
                   SLOT(response(uint, QVariantMap)));
    co_return std::nullopt;
  }
  // Older portals answer on a path of their own choosing.
  const QString answeredPath = reply.value().path();
  if (answeredPath != requestPath) {
    bus.disconnect(kPortal, requestPath, kRequest, QStringLiteral("Response"), &response,
                   SLOT(response(uint, QVariantMap)));
    bus.connect(kPortal, answeredPath, kRequest, QStringLiteral("Response"), &response,
                SLOT(response(uint, QVariantMap)));
  }
  const auto [code, results] = co_await qCoro(&response, &PortalResponse::done);
  bus.disconnect(kPortal, answeredPath, kRequest, QStringLiteral("Response"), &response,
                 SLOT(response(uint, QVariantMap)));
  // 0: chosen, 1: cancelled by the user; 2: the chooser failed, so the widget dialog
  // still gives the user a way to pick.
  if (code == 1) co_return std::optional<QString>();
  if (code != 0) co_return std::nullopt;
  const QStringList uris = results.value(QStringLiteral("uris")).toStringList();
  if (uris.isEmpty()) co_return std::optional<QString>();
  const QUrl url(uris.first());
  if (!url.isLocalFile()) co_return std::optional<QString>();
  co_return std::optional<QString>(url.toLocalFile());
}

QCoro::Task<std::optional<QString>> DesktopFilePicker::_fromWidgetDialog() {
  auto dialog = std::make_unique<QFileDialog>(nullptr, kTitle);
  dialog->setFileMode(QFileDialog::ExistingFile);
  // Qt draws it itself: it shows whatever the desktop offers or lacks.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->winId();
  if (_window && dialog->windowHandle()) dialog->windowHandle()->setTransientParent(_window);
  dialog->open();
  const int result = co_await qCoro(dialog.get(), &QFileDialog::finished);
  if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) co_return std::nullopt;
  co_return dialog->selectedFiles().first();
}

}  // namespace kavro::host

#include "desktop_file_picker.moc"
