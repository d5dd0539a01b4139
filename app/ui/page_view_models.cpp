/*
 * Connects the QML-made view models and notices to the services in their engine's UiContext. The
 * models attach in componentComplete, while the notice singletons are wired in create, which is
 * handed the engine. The sign-in dialog builds its sheet from a QML resource on each request and
 * leaves it to delete itself.
 */
#include "page_view_models.h"

#include "connection_return.h"
#include "providers.h"
#include "ui_context.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace kavro::ui {

// Waits for completion because qmlEngine(this) has no engine to give while the constructor runs.
void QmlTransferListModel::componentComplete() {
  attach(UiContext::of(qmlEngine(this)).providers().transfersProvider());
}

void QmlSettingsModel::componentComplete() {
  auto& providers = UiContext::of(qmlEngine(this)).providers();
  attach(providers.accountProvider(), providers.engineProvider(), providers.settings(),
         providers.platform()->packageInfo, providers.platform()->urlOpener);
  attachPreferences(providers.preferencesProvider());
}

void QmlSignInModel::componentComplete() {
  auto& providers = UiContext::of(qmlEngine(this)).providers();
  attach(providers.accountProvider(), providers.settings().panelBase,
         providers.settings().accountSite, providers.platform()->urlOpener);
}

// Takes the same showFailure path with a made-up exception. An unlisted kind, say "timeout", falls
// back to server.
void QmlSignInModel::showFailureForScreenshot(const QString& kind, const QString& message) {
  static const QHash<QString, PanelError> kinds = {{"credentials", PanelError::credentials},
                                                   {"deviceLimit", PanelError::deviceLimit},
                                                   {"rateLimited", PanelError::rateLimited},
                                                   {"network", PanelError::network},
                                                   {"server", PanelError::server}};
  showFailure(std::make_exception_ptr(
      PanelException(kinds.value(kind, PanelError::server), message)));
}

QObject* QmlSignInDialog::show(QQuickItem* asker) {
  QQmlEngine* engine = asker ? qmlEngine(asker) : nullptr;
  // The engine is needed to load the sheet and the window to hold it; an asker not yet in a window
  // gets null.
  if (!engine || !asker->window()) return nullptr;
  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/KAVROFerrow/Ui/SignInSheet.qml")));
  // Creation is split in two so that the parent is set before completeCreate runs the sheet's
  // completion handlers.
  QObject* sheet = component.beginCreate(qmlContext(asker));
  if (!sheet) {
    qWarning("The sign-in sheet could not be made: %s", qPrintable(component.errorString()));
    return nullptr;
  }
  // Owned by the window's content until it destroys itself on closing.
  sheet->setParent(asker->window()->contentItem());
  component.completeCreate();
  // After the sheet's own handler has told how it closed.
  connect(sheet, SIGNAL(closed()), sheet, SLOT(deleteLater()));
  // The sheet's type exists in QML alone, so its signal and its open method are reached by name at
  // run time.
  QMetaObject::invokeMethod(sheet, "open");
  return sheet;
}

// The object has no parent: the QML engine takes ownership of what a singleton's create returns.
QmlUpdateNotices* QmlUpdateNotices::create(QQmlEngine* qml, QJSEngine*) {
  auto* notices = new QmlUpdateNotices(nullptr);
  notices->attach(UiContext::of(qml).providers().platform());
  return notices;
}

// A null connection is allowed: shown then stays false, and resume and dismiss do nothing. The
// same holds once the connection is destroyed, as the guarded pointer turns null.
QmlConnectionNotices::QmlConnectionNotices(ConnectionReturn* connection, QObject* parent)
    : QObject(parent), _connection(connection) {
  if (connection)
    connect(connection, &ConnectionReturn::offeredChanged, this, &QmlConnectionNotices::changed);
}

QmlConnectionNotices* QmlConnectionNotices::create(QQmlEngine* qml, QJSEngine*) {
  return new QmlConnectionNotices(UiContext::of(qml).connectionReturn(), nullptr);
}

// No state is kept here; the answer is read from the connection, whose offeredChanged is passed on
// as changed.
bool QmlConnectionNotices::shown() const { return _connection && _connection->offered(); }

void QmlConnectionNotices::resume() {
  if (_connection) _connection->resumeAll();
}

void QmlConnectionNotices::dismiss() {
  if (_connection) _connection->dismiss();
}

}  // namespace kavro::ui
