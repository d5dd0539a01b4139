#pragma once
// The application's launcher/taskbar entry: the progress bar that docks draw over its icon
// (the com.canonical.Unity.LauncherEntry signal, read by KDE's task manager, Dash to Dock
// and Plank). A desktop that does not listen ignores it.

#include <QDBusConnection>
#include <QString>

namespace kavro {

class LauncherEntry {
 public:
  // appUri: "application://" + the desktop file's name.
  LauncherEntry(QDBusConnection bus, QString appUri);

  // fraction 0..1, drawn while visible.
  void update(double fraction, bool visible);

 private:
  QDBusConnection _bus;
  QString _appUri;
};

}  // namespace kavro
