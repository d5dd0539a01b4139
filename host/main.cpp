#include "accessible_items.h"
#include "desktop_file_picker.h"
#include "icons.h"
#include "part_buffers.h"
#include "platform.h"
#include "providers.h"
#include "qt_network_reachability.h"
#include "qt_screen_info.h"
#include "quick_window_manager.h"
#include "quit_guard.h"
#include "settings.h"
#include "single_instance.h"
#include "termination_signal.h"
#include "downloads_poll.h"
#include "transfers_desktop.h"
#include "transfers_notifier.h"
#include "ui_context.h"
#include "updater.h"

#include <QFileInfo>
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSessionManager>

#include <cstdio>
#include <cstring>

// `kavroferrow [FILE]`: the desktop application. With FILE (the file manager's "Open
// with"), FILE is handed to send as soon as the window shows. One runs per user: a second
// start brings the running window to the front and hands FILE over to it.

namespace {

using namespace kavro;

// The plug-ins the application calls: the machine's platform (package information,
// auto-updater, secure storage, libsodium loader, URL opener) as ferrow has it too, and
// the desktop's own (file picker, screen information, reachability; the window manager
// once the window exists).
struct Plugins {
  std::shared_ptr<Platform> platform = Platform::ofThisMachine();
  ui::DesktopPlugins desktop;
};

Plugins registerPlugins() {
  Plugins p;
  // Files dropped on the window come through the window system to Qt Quick's DropArea,
  // which hands the Send page their paths: there is nothing to register for them.
  p.desktop.filePicker = std::make_shared<host::DesktopFilePicker>();
  p.desktop.screenInfo = std::make_shared<host::QtScreenInfo>();
  // The window manager needs the window: main makes it once the window exists.
  // Beyond those: whether the network is reachable, so transfers cut off by a lost
  // connection are offered again when it returns.
  p.desktop.reachability = std::make_shared<QtNetworkReachability>();
  return p;
}

// What the Send page does with one dropped or picked file; errors show on the record
// that send creates, or nowhere when it creates none (no such file).
QCoro::Task<void> sendFile(TransfersNotifier& transfers, QString path) {
  try {
    co_await transfers.send(std::move(path));
  } catch (const std::exception&) {
  }
}

QString absolute(const QString& file) {
  return file.isEmpty() ? file : QFileInfo(file).absoluteFilePath();
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before the application object exists, so it needs no display.
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("kavroferrow %s\n", qPrintable(PackageInfo::ofThisBuild().versionText()));
    return 0;
  }
  // As ferrow does: without it a send costs about twice the CPU.
  keepPartBuffersInHeap();
  // Widgets too: the file dialog that opens where the desktop has no portal.
  QApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("KAVROFerrow"));
  QGuiApplication::setDesktopFileName(QStringLiteral("kavroferrow"));
  const QStringList args = app.arguments().mid(1);
  if (args.size() > 1 || (!args.isEmpty() && args.first().startsWith(u'-'))) {
    std::fprintf(stderr, "usage: kavroferrow [FILE]\n");
    return 2;
  }
  const QString file = args.isEmpty() ? QString() : absolute(args.first());

  host::SingleInstance instance;
  if (instance.handOverToRunning(file)) return 0;

  try {
    instance.listen();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    ui::installAccessibleItems();
    QQmlApplicationEngine engine;
    Plugins plugins = registerPlugins();
    Providers providers(plugins.platform, Settings::fromEnvironment());
    ui::UiContext context(providers, plugins.desktop);
    context.attachTo(engine);
    engine.addImportPath(QStringLiteral(KAVRO_QML_IMPORT_DIR));
    engine.addImportPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../qml"));
    engine.load(QUrl(QStringLiteral("qrc:/KAVROFerrow/Ui/Main.qml")));
    auto* window = engine.rootObjects().isEmpty()
                       ? nullptr
                       : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) {
      std::fprintf(stderr, "kavroferrow: the window could not be made (see the messages above)\n");
      return 1;
    }

    std::static_pointer_cast<host::DesktopFilePicker>(plugins.desktop.filePicker)->setWindow(window);
    auto windows = std::make_shared<ui::QuickWindowManager>(window, plugins.desktop.screenInfo);
    context.setWindowManager(windows, window);
    windows->ensureInitialized();
    const auto ready = [windows]() -> QCoro::Task<void> {
      co_await windows->setMovable(true);
      co_await windows->show();
      co_await windows->focus();
    };
    auto shown = windows->waitUntilReadyToShow(WindowOptions{}, ready);
    auto updates = Updater::init(plugins.platform, providers.settings());

    // Closing mid-upload asks first. Quitting, SIGTERM and the session's end pause every
    // transfer and save it before the program ends.
    ui::QuitGuard& guard = context.quitGuard();
    guard.watch(window);
    QObject::connect(&guard, &ui::QuitGuard::leaving, window, &QWindow::hide);
    QObject::connect(&guard, &ui::QuitGuard::finished, &app, [] { QCoreApplication::exit(0); });
    host::TerminationSignal terminate;
    QObject::connect(&terminate, &host::TerminationSignal::received, &guard,
                     &ui::QuitGuard::quitWithoutAsking);
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &guard,
                     [&guard](QSessionManager&) { guard.saveForSessionEnd(); });

    TransfersNotifier& transfers = providers.transfersProvider();
    if (!file.isEmpty()) sendFile(transfers, file);
    // Transfers cut off by a lost connection: offered again, or resumed by themselves as
    // the preference says, once the connection returns; also before the notice first shows.
    context.connectionReturn();
    // Outside the window: a notification when a transfer ends while the window is not
    // active (a click shows the Transfers page, which lists it), no sleep mid-upload, and
    // the combined progress on the launcher entry.
    TransfersDesktop desktop(transfers, [window] { return window->isActive(); });
    // While the app runs, live links' downloads are asked about now and then (the first
    // one raises a notification through the watch above); never once it has quit.
    DownloadsPoll downloads(transfers);
    QObject::connect(&desktop, &TransfersDesktop::opened, &app,
                     [&context, windows](const QString&) {
                       context.setSection(ui::UiContext::Section::transfers);
                       [](std::shared_ptr<ui::QuickWindowManager> w) -> QCoro::Task<void> {
                         co_await w->show();
                         co_await w->focus();
                       }(windows);
                     });
    QObject::connect(&instance, &host::SingleInstance::activated, &app,
                     [windows, &transfers](const QString& handed) {
                       [](std::shared_ptr<ui::QuickWindowManager> w) -> QCoro::Task<void> {
                         co_await w->show();
                         co_await w->focus();
                       }(windows);
                       if (!handed.isEmpty()) sendFile(transfers, handed);
                     });
    return app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavroferrow: %s\n", e.what());
    return 1;
  }
}
