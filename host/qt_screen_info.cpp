/*
 * Lists Qt's screens with the primary one first and the others in Qt's order.
 */
#include "qt_screen_info.h"

#include <QGuiApplication>
#include <QScreen>

namespace kavro::host {

QList<Display> QtScreenInfo::displays() const {
  QList<Display> all;
  const QScreen* primary = QGuiApplication::primaryScreen();
  for (const QScreen* screen : QGuiApplication::screens()) {
    Display d{screen->geometry(), screen->availableGeometry(), screen->devicePixelRatio(),
              screen == primary};
    // Screens A, B, C with B primary come out as B, A, C.
    if (d.primary) {
      all.prepend(d);
    } else {
      all.append(d);
    }
  }
  return all;
}

}  // namespace kavro::host
