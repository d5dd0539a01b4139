#include "quick_window_manager.h"

#include <QGuiApplication>
#include <QScreen>

namespace kavro::ui {

QuickWindowManager::QuickWindowManager(QQuickWindow* window, std::shared_ptr<ScreenInfo> screens)
    : _window(window), _screens(std::move(screens)) {}

QRect QuickWindowManager::_workArea() const {
  if (_screens) {
    const auto displays = _screens->displays();
    if (!displays.isEmpty()) return displays.first().visibleFrame;
  }
  return _window && _window->screen() ? _window->screen()->availableGeometry() : QRect();
}

QCoro::Task<void> QuickWindowManager::waitUntilReadyToShow(
    WindowOptions options, std::function<QCoro::Task<void>()> ready) {
  if (_ready && _window) {
    QQuickWindow& w = *_window;
    // Frameless, but still maximisable and minimisable: X11 window managers read the
    // buttons' hints as the actions they allow.
    if (options.titleBarHidden)
      w.setFlags(w.flags() | Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
    const Qt::WindowStates states = w.windowStates();
    if (states & Qt::WindowFullScreen) w.setWindowStates(states & ~Qt::WindowFullScreen);
    if (w.windowStates() & Qt::WindowMaximized)
      w.setWindowStates(w.windowStates() & ~Qt::WindowMaximized);
    if (w.windowStates() & Qt::WindowMinimized)
      w.setWindowStates(w.windowStates() & ~Qt::WindowMinimized);
    w.resize(options.size);
    if (options.centred) {
      const QRect area = _workArea();
      if (area.isValid())
        w.setPosition(area.x() + (area.width() - options.size.width()) / 2,
                      area.y() + (area.height() - options.size.height()) / 2);
    }
    w.setMinimumSize(options.minimumSize);
    w.setColor(options.background);
    w.setTitle(options.title);
  }
  // The ready action runs on its own; nobody waits for it.
  if (ready) [](std::function<QCoro::Task<void>()> action) -> QCoro::Task<void> {
      co_await action();
    }(std::move(ready));
  co_return;
}

QCoro::Task<void> QuickWindowManager::setMovable(bool movable) {
  _movable = movable;
  co_return;
}

QCoro::Task<void> QuickWindowManager::show() {
  if (_window) {
    if (_window->windowStates() & Qt::WindowMinimized)
      _window->setWindowStates(_window->windowStates() & ~Qt::WindowMinimized);
    _window->show();
    _window->raise();
    _window->requestActivate();
  }
  co_return;
}

QCoro::Task<void> QuickWindowManager::focus() {
  if (_window) _window->requestActivate();
  co_return;
}

bool QuickWindowManager::startDragging() {
  // On X11 the window manager's move (_NET_WM_MOVERESIZE) starts late (QTBUG-69716):
  // under openbox the window lost the first tenth of every drag. Moving it by hand follows
  // the pointer exactly with any X11 window manager; Wayland allows only the system's move.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) return false;
  return _window && _movable && _window->startSystemMove();
}

bool QuickWindowManager::isMaximized() const {
  return _window && (_window->windowStates() & Qt::WindowMaximized);
}

void QuickWindowManager::maximize() {
  if (_window) _window->showMaximized();
}

void QuickWindowManager::unmaximize() {
  if (_window) _window->showNormal();
}

void QuickWindowManager::minimize() {
  if (_window) _window->showMinimized();
}

void QuickWindowManager::close() {
  if (_window) _window->close();
}

}  // namespace kavro::ui
