#pragma once
// The one main window of the application, as the window system sees it: its options,
// showing and focusing it, and moving or maximising it from the application's own drag
// areas (it has no system title bar).

#include <QColor>
#include <QSize>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>

namespace kavro {

struct WindowOptions {
  bool titleBarHidden = true;  // the window buttons stay: the application draws them
  QSize size{1080, 720};
  bool centred = true;
  QSize minimumSize{880, 600};
  QColor background = Qt::transparent;
  QString title = QStringLiteral("KAVROFerrow");
};

class WindowManager {
 public:
  virtual ~WindowManager() = default;
  // Binds the manager to the window; before it every other call does nothing.
  virtual void ensureInitialized() = 0;
  // Applies the options in this order: title-bar style, leave full screen, unmaximise,
  // restore, size, centre, minimum size, background, title; then starts ready without
  // waiting for it.
  virtual QCoro::Task<void> waitUntilReadyToShow(WindowOptions options,
                                                 std::function<QCoro::Task<void>()> ready) = 0;
  virtual QCoro::Task<void> setMovable(bool movable) = 0;
  // Restores a minimised window, shows it and brings it to the front.
  virtual QCoro::Task<void> show() = 0;
  virtual QCoro::Task<void> focus() = 0;
  // Hands an ongoing press-and-drag to the window system, which moves the window.
  // False when the window system cannot (the caller then moves the window itself).
  virtual bool startDragging() = 0;
  virtual bool isMaximized() const = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void minimize() = 0;
  virtual void close() = 0;
};

}  // namespace kavro
