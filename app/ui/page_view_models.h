#pragma once
// The Transfers page's, Settings page's and sign-in sheet's view models as QML types, and
// the window's update and connection notices as singletons: each attaches itself to the
// providers and plug-ins of its engine's UiContext once QML has made it.

#include "settings_model.h"
#include "sign_in_model.h"
#include "transfer_list_model.h"
#include "update_notices.h"

#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;
class QQuickItem;

namespace kavro {
class ConnectionReturn;
}

namespace kavro::ui {

class QmlTransferListModel : public TransferListModel, public QQmlParserStatus {
  Q_OBJECT
  QML_NAMED_ELEMENT(TransferListModel)
  Q_INTERFACES(QQmlParserStatus)

 public:
  using TransferListModel::TransferListModel;
  void classBegin() override {}
  void componentComplete() override;
};

class QmlSettingsModel : public SettingsModel, public QQmlParserStatus {
  Q_OBJECT
  QML_NAMED_ELEMENT(SettingsModel)
  Q_INTERFACES(QQmlParserStatus)

 public:
  using SettingsModel::SettingsModel;
  void classBegin() override {}
  void componentComplete() override;
};

class QmlSignInModel : public SignInModel, public QQmlParserStatus {
  Q_OBJECT
  QML_NAMED_ELEMENT(SignInModel)
  Q_INTERFACES(QQmlParserStatus)

 public:
  using SignInModel::SignInModel;
  void classBegin() override {}
  void componentComplete() override;

  // The screenshots' sheets: a failure of kind (credentials, deviceLimit, rateLimited,
  // network, server) with its message, as a finished sign-in shows it; and the busy sheet.
  Q_INVOKABLE void showFailureForScreenshot(const QString& kind, const QString& message);
  Q_INVOKABLE void showBusyForScreenshot() { showBusy(true); }
};

// showSignIn: opens the sign-in sheet over the window of the asking item, for the sidebar's
// plan card and the Settings page alike. The sheet's finished(signedIn) tells how it closed
// (true only after a sign-in worked); callers need not listen, the account state shows it.
class QmlSignInDialog : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(SignInDialog)
  QML_SINGLETON

 public:
  explicit QmlSignInDialog(QObject* parent) : QObject(parent) {}
  static QmlSignInDialog* create(QQmlEngine*, QJSEngine*) { return new QmlSignInDialog(nullptr); }

  // Yields the open sheet (a Popup that destroys itself once closed), or null when the
  // sheet could not be made (the reason is logged).
  Q_INVOKABLE QObject* show(QQuickItem* asker);
};

class QmlUpdateNotices : public UpdateNotices {
  Q_OBJECT
  QML_NAMED_ELEMENT(UpdateNotices)
  QML_SINGLETON

 public:
  // No default: Qt 6.4 would build the QML singleton with it instead of create().
  explicit QmlUpdateNotices(QObject* parent) : UpdateNotices(parent) {}
  static QmlUpdateNotices* create(QQmlEngine* qml, QJSEngine*);
};

// The window's notice when the connection comes back and transfers wait for it:
// "Connection is back." with "Resume", until acted on, dismissed or no longer true.
class QmlConnectionNotices : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ConnectionNotices)
  QML_SINGLETON
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QString text READ text CONSTANT)
  Q_PROPERTY(QString actionLabel READ actionLabel CONSTANT)

 public:
  // Without a reachability plug-in (no connection to follow) it never shows.
  QmlConnectionNotices(ConnectionReturn* connection, QObject* parent);
  static QmlConnectionNotices* create(QQmlEngine* qml, QJSEngine*);

  bool shown() const;
  QString text() const { return QStringLiteral("Connection is back."); }
  QString actionLabel() const { return QStringLiteral("Resume"); }

  Q_INVOKABLE void resume();
  Q_INVOKABLE void dismiss();

 signals:
  void changed();

 private:
  QPointer<ConnectionReturn> _connection;
};

}  // namespace kavro::ui
