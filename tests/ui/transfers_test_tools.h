#pragma once
// What the Transfers page's and sign-in sheet's Qt Quick tests need beyond clicks: sends
// started as the Send page starts them, record ids by file name, and the account state of
// the item's application. QML reaches it as the `TransfersTools` singleton of
// `KAVROFerrow.TransfersTest`.

#include <QObject>
#include <QString>

class QQuickItem;

namespace kavro::test {

class TransfersTestTools : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Starts sending the file at path from item's application; its outcome shows in the list.
  Q_INVOKABLE void send(QQuickItem* item, const QString& path) const;
  // The id of the newest record of that file name, or "".
  Q_INVOKABLE QString idOf(QQuickItem* item, const QString& name) const;
  // The signed-in address, or "" when signed out.
  Q_INVOKABLE QString accountEmail(QQuickItem* item) const;
  Q_INVOKABLE bool accountBusy(QQuickItem* item) const;
  Q_INVOKABLE void signOut(QQuickItem* item) const;
};

}  // namespace kavro::test
