// Renders the desktop window offscreen at 1080 × 720 in the light and the dark theme, one
// PNG per scene and theme, for people to look at: kavro_screenshots OUT_DIR [SCENE…]
// Each scene sets the application up (through the real state layer, against an
// in-process reference service) and names what it shows.

#include "appearance.h"
#include "reference_service.h"
#include "shell_model.h"
#include "test_app.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <map>

namespace {

using Scene = std::function<void(kavro::test::TestApp&, QQuickWindow&)>;

// Runs the event loop for ms, so animations settle and the state layer answers.
void settle(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

const std::map<QString, Scene>& scenes() {
  using kavro::ui::UiContext;
  static const std::map<QString, Scene> all{
      {QStringLiteral("shell"), [](auto&, auto&) {}},
      {QStringLiteral("transfers"),
       [](kavro::test::TestApp& app, QQuickWindow&) {
         app.context().setSection(UiContext::Section::transfers);
       }},
      {QStringLiteral("settings"),
       [](kavro::test::TestApp& app, QQuickWindow&) {
         app.context().setSection(UiContext::Section::settings);
       }},
  };
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication gui(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  const QStringList args = gui.arguments().mid(1);
  if (args.isEmpty()) {
    std::fprintf(stderr, "usage: kavro_screenshots OUT_DIR [SCENE…]\n");
    return 2;
  }
  const QString out = args.first();
  QDir().mkpath(out);
  QStringList wanted = args.mid(1);
  if (wanted.isEmpty())
    for (const auto& [name, scene] : scenes()) wanted << name;

  QTemporaryDir serverDir;
  kavro::test::ReferenceService service(serverDir.path());
  int failures = 0;
  for (const QString& name : wanted) {
    const auto scene = scenes().find(name);
    if (scene == scenes().end()) {
      std::fprintf(stderr, "no scene %s\n", qPrintable(name));
      ++failures;
      continue;
    }
    for (const bool dark : {false, true}) {
      kavro::test::TestApp app(service.base());
      app.context().appearance().pin(dark);
      QQmlApplicationEngine engine;
      app.context().attachTo(engine);
      engine.addImportPath(QStringLiteral(KAVRO_QML_IMPORT_DIR));
      engine.load(QUrl(QStringLiteral("qrc:/KAVROFerrow/Ui/Main.qml")));
      auto* window = engine.rootObjects().isEmpty()
                         ? nullptr
                         : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
      if (!window) {
        ++failures;
        continue;
      }
      window->resize(1080, 720);
      window->show();
      settle(300);
      scene->second(app, *window);
      settle(900);
      const QString file = out + u'/' + name + QLatin1String(dark ? "-dark.png" : "-light.png");
      if (!window->grabWindow().save(file)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(file));
        ++failures;
      } else {
        std::printf("%s\n", qPrintable(file));
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
