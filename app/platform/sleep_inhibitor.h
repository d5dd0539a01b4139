#pragma once
// Keeps the machine from suspending, or sleeping when idle, while held: logind's Inhibit
// hands out a file descriptor that holds the lock until it is closed (also when the
// process ends). Only sleep is inhibited, so a shutdown is never held up. Without logind
// nothing is held, silently.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

namespace kavro {

class SleepInhibitor : public QObject {
  Q_OBJECT

 public:
  // bus: where logind answers (the system bus; a test's private bus in tests). why: the
  // sentence the desktop shows for the lock.
  SleepInhibitor(QDBusConnection bus, QString why, QObject* parent = nullptr);

  // Takes the lock (asynchronously; once) or lets it go at once.
  void setHeld(bool held);
  // Whether a lock is held now.
  bool isHeld() const { return _fd.isValid(); }

 private:
  void _ask();

  QDBusConnection _bus;
  QString _why;
  bool _wanted = false;
  bool _asking = false;
  QDBusUnixFileDescriptor _fd;
};

}  // namespace kavro
