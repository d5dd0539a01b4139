#pragma once
// The window manager of the desktop over the application's QQuickWindow: the window has
// no system title bar, so the application's own drag areas and buttons move, maximise,
// minimise and close it through this.

#include "screen_info.h"
#include "window_manager.h"

#include <QPointer>
#include <QQuickWindow>

#include <memory>

namespace kavro::ui {

class QuickWindowManager final : public WindowManager {
 public:
  // screens may be absent: the window's own screen is used then.
  QuickWindowManager(QQuickWindow* window, std::shared_ptr<ScreenInfo> screens = {});

  void ensureInitialized() override { _ready = _window != nullptr; }
  QCoro::Task<void> waitUntilReadyToShow(WindowOptions options,
                                         std::function<QCoro::Task<void>()> ready) override;
  QCoro::Task<void> setMovable(bool movable) override;
  QCoro::Task<void> show() override;
  QCoro::Task<void> focus() override;
  bool startDragging() override;
  bool isMaximized() const override;
  void maximize() override;
  void unmaximize() override;
  void minimize() override;
  void close() override;

  bool movable() const { return _movable; }

 private:
  QRect _workArea() const;

  QPointer<QQuickWindow> _window;
  std::shared_ptr<ScreenInfo> _screens;
  bool _ready = false;
  bool _movable = true;
};

}  // namespace kavro::ui
