#pragma once
// The displays of the machine, which the window manager needs to place the window.

#include <QList>
#include <QRect>

namespace kavro {

struct Display {
  QRect frame;         // the whole display, in logical pixels of the desktop
  QRect visibleFrame;  // less the panels and docks of the desktop
  qreal scale = 1;     // device pixels per logical pixel
  bool primary = false;
};

class ScreenInfo {
 public:
  virtual ~ScreenInfo() = default;
  // Every connected display, the primary one first; empty when none is known.
  virtual QList<Display> displays() const = 0;
};

}  // namespace kavro
