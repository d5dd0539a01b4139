// Renders the Send page's states offscreen at 1080 × 720 in the light and the dark theme,
// one PNG per state and theme, for people to look at: kavro_send_screenshots OUT_DIR
// Each state is reached through the real state layer against an in-process reference
// service: a drag held over the drop zone, an upload caught mid-way, paused, failed after
// its file went away, and a finished link with its QR code shown.

#include "appearance.h"
#include "link_card_model.h"
#include "reference_service.h"
#include "send_test_tools.h"
#include "test_app.h"
#include "transfers_notifier.h"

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
#include <functional>
#include <vector>

namespace {

using kavro::TransferPhase;
using kavro::TransferStatus;
using kavro::TransfersNotifier;
using kavro::test::TestApp;

// Runs the event loop until cond holds or ms have passed; yields cond.
bool settleUntil(const std::function<bool()>& cond, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!cond() && clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return cond();
}
void settle(int ms) { settleUntil([] { return false; }, ms); }

TransfersNotifier& transfers(TestApp& app) {
  return app.context().providers().transfersProvider();
}

// The newest record and its live progress.
std::optional<kavro::TransferRecord> newest(TestApp& app) {
  const auto& state = transfers(app).value().value();
  if (!state || state->records.isEmpty()) return std::nullopt;
  return state->records.front();
}
std::optional<kavro::LiveProgress> progressOf(TestApp& app, const QString& id) {
  const auto& state = transfers(app).value().value();
  if (!state || !state->progress.contains(id)) return std::nullopt;
  return state->progress[id];
}

// Starts sending a file big enough to be caught while its parts upload.
QString sendLarge(TestApp& app) {
  const QString path = app.writeFile(QStringLiteral("Holiday film.mov"), 24LL << 20);
  transfers(app).send(path);
  return path;
}
// Parts are being sealed and sent (a loaded machine may not finish one for a while).
bool uploading(TestApp& app) {
  const auto r = newest(app);
  const auto p = r ? progressOf(app, r->id) : std::nullopt;
  return p && p->phase == TransferPhase::uploading;
}
// Paused as soon as the upload runs, so whatever parts are done stay done.
bool pausedWhileUploading(TestApp& app) {
  if (!settleUntil([&] { return uploading(app); }, 60000)) return false;
  transfers(app).pause(newest(app)->id);
  return settleUntil([&] { return newest(app)->status == TransferStatus::paused; }, 30000);
}

// Views made by loaders hang under their loaders in the item tree, not always in the
// object tree, so the search walks the items.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (auto* child : root->childItems())
    if (auto* found = findItem(child, name)) return found;
  return nullptr;
}

using Scene = std::function<bool(TestApp&, QQuickWindow&)>;

const std::vector<std::pair<QString, Scene>>& scenes() {
  static const std::vector<std::pair<QString, Scene>> all{
      {QStringLiteral("send-dropzone"), [](TestApp&, QQuickWindow&) { return true; }},
      {QStringLiteral("send-dragging"),
       [](TestApp& app, QQuickWindow& window) {
         auto* zone = findItem(window.contentItem(), QStringLiteral("dropZone"));
         kavro::test::SendTestTools tools;
         return zone && tools.dragEnter(zone, {app.writeFile(QStringLiteral("a.pdf"), 10)});
       }},
      {QStringLiteral("send-uploading"),
       [](TestApp& app, QQuickWindow&) {
         sendLarge(app);
         return settleUntil([&] { return uploading(app); }, 60000);
       }},
      {QStringLiteral("send-paused"),
       [](TestApp& app, QQuickWindow&) {
         sendLarge(app);
         return pausedWhileUploading(app);
       }},
      {QStringLiteral("send-failed"),
       [](TestApp& app, QQuickWindow&) {
         const QString path = sendLarge(app);
         if (!pausedWhileUploading(app)) return false;
         QFile::remove(path);
         transfers(app).resume(newest(app)->id);
         return settleUntil([&] { return newest(app)->status == TransferStatus::failed; }, 30000);
       }},
      {QStringLiteral("send-ready-qr"),
       [](TestApp& app, QQuickWindow& window) {
         transfers(app).send(app.writeFile(QStringLiteral("Quarterly report.pdf"), 2400000));
         kavro::ui::LinkCardModel* card = nullptr;
         settleUntil(
             [&] {
               card = window.contentItem()->findChild<kavro::ui::LinkCardModel*>();
               return card && card->linkKnown();
             },
             30000);
         if (!card || !card->linkKnown()) return false;
         card->toggleQr();
         return true;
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
    std::fprintf(stderr, "usage: kavro_send_screenshots OUT_DIR\n");
    return 2;
  }
  const QString out = args.first();
  QDir().mkpath(out);

  QTemporaryDir serverDir;
  kavro::test::ReferenceService service(serverDir.path());
  int failures = 0;
  for (const auto& [name, scene] : scenes()) {
    for (const bool dark : {false, true}) {
      TestApp app(service.base());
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
      if (!scene(app, *window)) {
        std::fprintf(stderr, "%s: the state was not reached\n", qPrintable(name));
        ++failures;
        continue;
      }
      // Long enough for the 160-180 ms animations, short enough to catch an upload.
      settle(250);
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

