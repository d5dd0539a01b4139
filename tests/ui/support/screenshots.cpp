// Renders the desktop window offscreen at 1080 × 720 in the light and the dark theme, one
// PNG per scene and theme, for people to look at: kavro_screenshots OUT_DIR [SCENE…]
// The scenes are in tests/ui/scenes/, one file per page.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <cstdio>

#include "appearance.h"
#include "reference_service.h"
#include "screenshot_scenes.h"
#include "test_app.h"
#include "transfers_notifier.h"

namespace kavro::test {

std::vector<NamedScene>& screenshotScenes() {
  // Lives inside the function so that it is built on first use: scene files register from static
  // objects, and the order in which those of different files are constructed is not fixed.
  static std::vector<NamedScene> all;
  return all;
}

SceneRegistration::SceneRegistration(std::initializer_list<NamedScene> scenes) {
  for (const auto& scene : scenes) screenshotScenes().push_back(scene);
}

namespace {
// Set anew for each picture to a service on main's stack, so sceneService() may be called only
// from a scene or its before hook, once main has set the pointer.
ReferenceService* currentService = nullptr;
}  // namespace

ReferenceService& sceneService() { return *currentService; }

bool settleUntil(const std::function<bool()>& cond, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!cond() && clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // Asked once more, so a condition that the last round of events made true still counts. With ms
  // at 0, cond is asked without running any events.
  return cond();
}

void settle(int ms) {
  settleUntil([] { return false; }, ms);
}

QQuickItem* findItem(QQuickItem* root, const QString& objectName) {
  // Depth first, parent before children: the first match in that order wins when several items
  // share a name. root must not be null.
  if (root->objectName() == objectName) return root;
  for (auto* child : root->childItems())
    if (auto* found = findItem(child, objectName)) return found;
  return nullptr;
}

}  // namespace kavro::test

namespace {

using namespace kavro::test;

// What the newest transfer says, so a scene that does not arrive tells why.
QString newestRecord(TestApp& app) {
  const auto& state = app.context().providers().transfersProvider().value().value();
  if (!state || state->records.isEmpty()) return QStringLiteral("no transfer");
  const auto& r = state->records.front();
  return QStringLiteral("newest transfer %1: %2%3")
      .arg(r.name, kavro::statusName(r.status),
           r.error ? QStringLiteral(" (%1)").arg(*r.error) : QString());
}

}  // namespace

int main(int argc, char** argv) {
  // Set before QGuiApplication exists, because it picks its platform plugin as it is constructed.
  // A value from the caller's environment wins over these defaults.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication gui(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  const QStringList args = gui.arguments().mid(1);
  if (args.isEmpty()) {
    std::fprintf(stderr, "usage: kavro_screenshots OUT_DIR [SCENE…]\nscenes:");
    for (const auto& s : screenshotScenes()) std::fprintf(stderr, " %s", qPrintable(s.name));
    std::fprintf(stderr, "\n");
    return 2;
  }
  const QString out = args.first();
  QDir().mkpath(out);
  const QStringList wanted = args.mid(1);
  // Checks each name before the first render, so one misspelt scene ends the run with 2 before any
  // picture is made.
  for (const QString& name : wanted) {
    const bool known = std::any_of(screenshotScenes().begin(), screenshotScenes().end(),
                                   [&](const NamedScene& s) { return s.name == name; });
    if (!known) {
      std::fprintf(stderr, "no scene %s\n", qPrintable(name));
      return 2;
    }
  }

  int failures = 0;
  for (const auto& [name, scene, before] : screenshotScenes()) {
    if (!wanted.isEmpty() && !wanted.contains(name)) continue;
    for (const bool dark : {false, true}) {
      // A service of its own per picture: no scene's transfers count against another's
      // free-plan limits.
      QTemporaryDir serverDir;
      // The panel's accounts of the signed-in scenes: one on each plan.
      QFile accounts(serverDir.filePath(QStringLiteral("accounts.json")));
      if (accounts.open(QIODevice::WriteOnly))
        accounts.write(R"([{"email":"ada@example.com","password":"correct horse","plan":"plus"},)"
                       R"({"email":"bob@example.com","password":"battery staple","plan":"free"}])");
      accounts.close();
      // Declared in the order of dependence: on leaving the turn, also through continue, the
      // engine goes first, then the application, then the service, then its folder.
      ReferenceService service(serverDir.filePath(QStringLiteral("server")), accounts.fileName());
      currentService = &service;
      TestApp app(service.base());
      // Most scenes may leave before empty, and calling an empty std::function would throw.
      if (before) before(app);
      app.context().appearance().pin(dark);
      QQmlApplicationEngine engine;
      app.context().attachTo(engine);
      engine.addImportPath(QStringLiteral(KAVRO_QML_IMPORT_DIR));
      engine.load(QUrl(QStringLiteral("qrc:/KAVROFerrow/Ui/Main.qml")));
      // A failed load leaves no root objects, and a root that is not a window casts to null; both
      // are reported alike.
      auto* window = engine.rootObjects().isEmpty()
                         ? nullptr
                         : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
      if (!window) {
        std::fprintf(stderr, "%s: the window did not load\n", qPrintable(name));
        ++failures;
        continue;
      }
      window->resize(1080, 720);
      window->show();
      settle(300);
      // A scene that fails leaves no picture for this theme; the run goes on with the next one and
      // ends with status 1.
      if (!scene(app, *window)) {
        std::fprintf(stderr, "%s: the state was not reached; %s\n", qPrintable(name),
                     qPrintable(newestRecord(app)));
        ++failures;
        continue;
      }
      // Long enough for the 160-180 ms animations, short enough to catch an upload.
      settle(250);
      // With OUT_DIR shots and a scene named send, the dark turn gives shots/send-dark.png.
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
