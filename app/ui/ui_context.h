#pragma once
// What the views of one QML engine work with: the application's providers (transfers,
// account, settings), the desktop plug-ins, and the shell's own shared values. The host
// (or a test) creates it and attaches it to the engine before loading any view; the C++
// types of the module find it through their engine.

#include "file_picker.h"
#include "network_reachability.h"
#include "screen_info.h"
#include "window_manager.h"

#include <QObject>
#include <QString>

#include <memory>

class QQmlEngine;

namespace kavro {
class ConnectionReturn;
class Providers;
}

namespace kavro::ui {

class Appearance;
class QuitGuard;

// The desktop plug-ins the screens call, beside those of kavro::Platform.
struct DesktopPlugins {
  std::shared_ptr<FilePicker> filePicker;
  std::shared_ptr<ScreenInfo> screenInfo;
  std::shared_ptr<WindowManager> windowManager;  // absent: the views' window is a test's
  std::shared_ptr<NetworkReachability> reachability;  // absent: never offered again by itself
};

class UiContext : public QObject {
  Q_OBJECT

 public:
  // The sidebar sections, in their order.
  enum class Section { send, transfers, settings };
  Q_ENUM(Section)

  UiContext(Providers& providers, DesktopPlugins plugins, QObject* parent = nullptr);

  // Makes this context the one of engine's views. The context must outlive the engine.
  void attachTo(QQmlEngine& engine);
  // The context attached to engine. Throws std::logic_error when there is none, which is
  // a mistake of whoever set the engine up.
  static UiContext& of(const QQmlEngine* engine);

  Providers& providers() const { return _providers; }
  const DesktopPlugins& plugins() const { return _plugins; }
  // The window that plugins().windowManager manages (the host's main window), set once
  // the window exists.
  QObject* managedWindow() const { return _managedWindow; }
  void setWindowManager(std::shared_ptr<WindowManager> manager, QObject* window) {
    _plugins.windowManager = std::move(manager);
    _managedWindow = window;
  }

  // The desktop's light or dark preference that the theme follows; made on first use.
  Appearance& appearance();
  // Whether closing the window asks first, and the quit that pauses the transfers; made
  // on first use over the providers' transfers.
  QuitGuard& quitGuard();
  // What is offered when the connection comes back, over the providers' transfers and
  // preferences; made on first use, null without a reachability plug-in.
  ConnectionReturn* connectionReturn();

  // sectionProvider: starts on Send and is never stored, so every start opens there.
  Section section() const { return _section; }
  void setSection(Section section);

 signals:
  void sectionChanged();

 private:
  Providers& _providers;
  DesktopPlugins _plugins;
  Appearance* _appearance = nullptr;
  QuitGuard* _quitGuard = nullptr;
  ConnectionReturn* _connectionReturn = nullptr;
  QObject* _managedWindow = nullptr;
  Section _section = Section::send;
};

}  // namespace kavro::ui
