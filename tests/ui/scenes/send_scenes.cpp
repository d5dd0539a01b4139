// The Send page's states: a drag held over the drop zone, an upload caught mid-way,
// the question when the window is closed mid-upload, paused, failed after its file went
// away, ended after it changed, refused for the plan, and a finished link with its QR code.
// Each is reached through the real state layer.

#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>

#include "quit_guard.h"
#include "screenshot_scenes.h"
#include "send_test_tools.h"
#include "test_app.h"
#include "transfers_notifier.h"

namespace kavro::test {
namespace {

using kavro::TransferPhase;
using kavro::TransfersNotifier;
using kavro::TransferStatus;

TransfersNotifier& transfers(TestApp& app) { return app.context().providers().transfersProvider(); }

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

// Starts sending a file big enough (32 parts) to be caught, and paused, while its parts
// upload.
QString sendLarge(TestApp& app) {
  const QString path = app.writeFile(QStringLiteral("Holiday film.mov"), 256LL << 20);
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

// Two transfers the last run left uploading (killed, or the power went), as the next start
// finds them in the list.
void leaveInterruptedTransfers(TestApp& app) {
  kavro::Json list = kavro::Json::array();
  const auto now = kavro::Timestamp::now();
  const char* names[] = {"Holiday film.mov", "Site survey 2026.zip"};
  for (int i = 0; i < 2; ++i) {
    kavro::TransferRecord r;
    r.id = QStringLiteral("interrupted%1").arg(i, 11, 10, QChar('0'));
    r.name = QString::fromLatin1(names[i]);
    r.size = (i + 1) * 96LL << 20;
    r.path = app.writeFile(r.name, 1);
    r.created = now.addSecs(-600 * (i + 1));
    r.expiresAt = now.addSecs(7 * 86400);
    r.expiresAt.utc = true;
    r.plan = "free";
    r.link = "http://127.0.0.1:9/t/" + r.id;
    r.status = TransferStatus::uploading;
    r.chunkCount = 12 * (i + 1);
    r.doneChunks = 5;
    list.push_back(r.toJson());
  }
  app.writeDataFile(QStringLiteral("transfers.json"), QByteArray::fromStdString(list.dump()));
}

const SceneRegistration sendScenes{
    {QStringLiteral("send-dropzone"), [](TestApp&, QQuickWindow&) { return true; }},
    {QStringLiteral("send-dragging"),
     [](TestApp& app, QQuickWindow& window) {
       auto* zone = findItem(window.contentItem(), QStringLiteral("dropZone"));
       SendTestTools tools;
       return zone && tools.dragEnter(zone, {app.writeFile(QStringLiteral("a.pdf"), 10)});
     }},
    {QStringLiteral("send-uploading"),
     [](TestApp& app, QQuickWindow&) {
       sendLarge(app);
       return settleUntil([&] { return uploading(app); }, 60000);
     }},
    {QStringLiteral("quit-question"),
     [](TestApp& app, QQuickWindow& window) {
       sendLarge(app);
       if (!settleUntil([&] { return uploading(app); }, 60000)) return false;
       // As the host does: the guard holds the close back and asks.
       auto& guard = app.context().quitGuard();
       guard.watch(&window);
       window.close();
       return settleUntil([&] { return guard.asking(); }, 5000);
     }},
    {QStringLiteral("send-interrupted"),
     [](TestApp& app, QQuickWindow&) {
       return settleUntil([&] { return transfers(app).interrupted().size() == 2; }, 10000);
     },
     leaveInterruptedTransfers},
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
    // Its file changed since the upload began: the transfer has ended, and offers a new
    // send of the file and its removal instead of Resume.
    {QStringLiteral("send-ended"),
     [](TestApp& app, QQuickWindow&) {
       const QString path = sendLarge(app);
       if (!pausedWhileUploading(app)) return false;
       QFile grow(path);
       if (!grow.open(QIODevice::Append)) return false;
       grow.write("changed");
       grow.close();
       transfers(app).resume(newest(app)->id);
       return settleUntil([&] { return newest(app)->status == TransferStatus::failed; }, 30000);
     }},
    // A file over the free plan's limit: refused at once, with nothing sent.
    {QStringLiteral("send-too-large"),
     [](TestApp& app, QQuickWindow&) {
       QFile big(app.writeFile(QStringLiteral("Disk image.iso"), 1));
       if (!big.resize(3'000'000'000)) return false;  // sparse
       transfers(app).send(big.fileName());
       return settleUntil(
           [&] {
             const auto r = newest(app);
             return r && r->status == TransferStatus::failed;
           },
           10000);
     }},
    // The link's options under the drop zone, as the service offers them, with a limit of
    // one download and a password chosen.
    {QStringLiteral("send-options"),
     [](TestApp&, QQuickWindow& window) {
       QQuickItem* row = nullptr;
       if (!settleUntil(
               [&] {
                 row = findItem(window.contentItem(), QStringLiteral("linkOptions"));
                 return row && row->isVisible();
               },
               10000))
         return false;
       QObject* options = row->property("options").value<QObject*>();
       options->setProperty("downloadIndex", 0);
       options->setProperty("password", QStringLiteral("correct horse"));
       return settleUntil([&] { return true; }, 100);
     }},
    // The link card repeats what was chosen.
    {QStringLiteral("send-ready-options"),
     [](TestApp& app, QQuickWindow& window) {
       kavro::SendOptions options;
       options.link.maxDownloads = 2;
       options.link.expiresIn = 86400;
       options.password = QStringLiteral("correct horse");
       transfers(app).send(app.writeFile(QStringLiteral("Quarterly report.pdf"), 2400000), {},
                           options);
       return settleUntil(
           [&] {
             auto* link = findItem(window.contentItem(), QStringLiteral("linkText"));
             return link && link->property("text").toString().contains(QLatin1String("#k="));
           },
           30000);
     }},
    {QStringLiteral("send-ready-qr"),
     [](TestApp& app, QQuickWindow& window) {
       transfers(app).send(app.writeFile(QStringLiteral("Quarterly report.pdf"), 2400000));
       QQuickItem* link = nullptr;
       const bool shown = settleUntil(
           [&] {
             link = findItem(window.contentItem(), QStringLiteral("linkText"));
             return link && link->property("text").toString().contains(QLatin1String("#k="));
           },
           30000);
       auto* button = findItem(window.contentItem(), QStringLiteral("qrButton"));
       if (!shown || !button) return false;
       QMetaObject::invokeMethod(button, "clicked");
       return settleUntil(
           [&] {
             auto* area = findItem(window.contentItem(), QStringLiteral("qrArea"));
             return area && area->height() > 100;
           },
           5000);
     }},
};

}  // namespace

}  // namespace kavro::test
