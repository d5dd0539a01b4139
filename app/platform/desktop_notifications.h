#pragma once
// Desktop notifications through the freedesktop Notifications service
// (org.freedesktop.Notifications on the session bus). A desktop without the service
// simply shows none: that is not an error anyone could act on.

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

namespace kavro {

class DesktopNotifications : public QObject {
  Q_OBJECT

 public:
  explicit DesktopNotifications(QDBusConnection bus, QObject* parent = nullptr);

  // Shows summary and body, with a click (the "default" action) that emits activated(key).
  // A later notification of the same key replaces the earlier one while it still shows.
  void show(const QString& key, const QString& summary, const QString& body);

 signals:
  void activated(const QString& key);

 private slots:
  void _actionInvoked(uint id, const QString& action);
  void _closed(uint id, uint reason);

 private:
  QDBusConnection _bus;
  QHash<uint, QString> _keys;  // notification id → key, while it shows
  // Whether the service reads the body as markup, where a file named "R&D <1>.pdf" must be
  // escaped. Most do; assumed until the service says otherwise.
  bool _bodyMarkup = true;
};

}  // namespace kavro
