// The Transfers page with 2,000 records (a transfers.json written for the run, every
// status mixed), in an offscreen window with the software renderer, as the UI tests run:
//   1. the controller loads the list;
//   2. the Send page opens, as the window's first page does before the window shows (the
//      process's first QML: fonts, controls and shared types load on the way); then the
//      Transfers page opens as a person's first visit does, and again as a later one;
//   3. the list scrolls from top to bottom and back, one step per frame.
// For each phase it prints the time taken and the longest stall of the event loop (the
// longest gap between two turns of a 1 ms timer), which must stay under 50 ms.
//   4. "Clear finished" on a second list of N finished records (revoked or past their expiry)
//      pressed on the page, until the rows are gone and the secrets forgotten; beside it the
//      same records removed one by one as the page did before (each a save of the list).
//
//   QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software build/bench/ui/kavro_bench_transfers_page [N]

#include "memory_storage.h"
#include "platform.h"
#include "providers.h"
#include "sodium_loader.h"
#include "transfer_list_model.h"
#include "transfers_notifier.h"
#include "ui_context.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <cstdio>
#include <ctime>

using namespace kavro;

namespace {

// The longest gap between turns of the event loop while it runs.
class StallWatch : public QObject {
 public:
  StallWatch() {
    _tick.setInterval(1);
    connect(&_tick, &QTimer::timeout, this, [this] {
      _longest = std::max(_longest, _since.restart());
    });
  }
  void start() {
    _longest = 0;
    _since.start();
    _tick.start();
  }
  qint64 stop() {
    _tick.stop();
    return std::max(_longest, _since.elapsed());
  }

 private:
  QTimer _tick;
  QElapsedTimer _since;
  qint64 _longest = 0;
};

void writeRecords(const QString& folder, int n, bool allFinished = false) {
  QDir().mkpath(folder);
  const TransferStatus statuses[] = {TransferStatus::ready, TransferStatus::paused,
                                     TransferStatus::failed, TransferStatus::revoked,
                                     TransferStatus::ready};
  const char* names[] = {"report.pdf", "holiday.mov", "album.flac", "backup.tar.gz", "notes.md"};
  Json array = Json::array();
  const Timestamp now = Timestamp::now();
  for (int i = 0; i < n; ++i) {
    TransferRecord r;
    r.id = QStringLiteral("bench%1").arg(i, 17, 10, QChar('0'));
    r.name = QString::fromLatin1(names[i % 5]);
    r.size = 1000003LL * (i + 1);
    r.path = "/tmp/" + r.name;
    r.created = now.addSecs(-60LL * (i + 1));
    // Every seventh record is past its expiry (every other one, for a list all finished).
    r.expiresAt = now.addSecs((allFinished ? i % 2 == 0 : i % 7 == 6) ? -3600 : 7 * 86400);
    r.expiresAt.utc = true;
    r.plan = "free";
    r.link = "http://127.0.0.1:9/t/" + r.id;
    r.status = allFinished && i % 2 ? TransferStatus::revoked : statuses[i % 5];
    r.chunkCount = 12;
    r.doneChunks = r.status == TransferStatus::ready ? 12 : i % 12;
    if (r.status == TransferStatus::failed && i % 2) r.error = "No connection. It will continue when you resume.";
    array.push_back(r.toJson());
  }
  QFile index(folder + "/transfers.json");
  index.open(QIODevice::WriteOnly);
  index.write(QByteArray::fromStdString(array.dump()));
}

void runUntil(const std::function<bool()>& done, int limitMs = 60000) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < limitMs)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

struct Opened {
  QQuickItem* page;
  qint64 ms;
  qint64 stall;
};

Opened openPage(QQmlEngine& engine, QQuickWindow& window, StallWatch& watch,
                const char* type = "TransfersPage") {
  bool framed = false;
  const auto c = QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { framed = true; });
  QElapsedTimer clock;
  watch.start();
  clock.start();
  QQmlComponent component(&engine);
  component.setData(QByteArray("import QtQuick\nimport KAVROFerrow.Ui\n") + type + " {}", QUrl());
  auto* page = qobject_cast<QQuickItem*>(component.create());
  if (!page) {
    std::fprintf(stderr, "the page could not be made: %s\n", qPrintable(component.errorString()));
    std::exit(1);
  }
  page->setParentItem(window.contentItem());
  page->setSize(window.size());
  window.update();
  runUntil([&] { return framed; });
  const qint64 ms = clock.elapsed();
  // The first frames after it opened count too.
  QElapsedTimer settle;
  settle.start();
  runUntil([&] { return settle.elapsed() > 300; });
  QObject::disconnect(c);
  return {page, ms, watch.stop()};
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;

  QTemporaryDir dir;
  writeRecords(dir.filePath("data/KAVROFerrow"), n);
  auto platform = std::make_shared<Platform>();
  platform->secureStorage = std::make_shared<MemoryStorage>();
  platform->sodiumLoader = std::make_shared<SystemSodiumLoader>();
  platform->dataBaseDir = dir.filePath("data");
  Settings settings;
  settings.apiBase = QUrl("http://127.0.0.1:9");
  settings.panelBase = settings.apiBase;
  Providers providers(platform, settings);
  ui::UiContext context(providers, {});
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral(KAVRO_QML_IMPORT_DIR));
  context.attachTo(engine);

  StallWatch watch;
  QElapsedTimer clock;
  watch.start();
  clock.start();
  TransfersNotifier& transfers = providers.transfersProvider();
  bool loaded = false;
  [](TransfersNotifier& t, bool& done) -> QCoro::Task<void> {
    co_await t.ready();
    done = true;
  }(transfers, loaded);
  runUntil([&] { return loaded; });
  const qint64 loadMs = clock.elapsed();
  const qint64 loadStall = watch.stop();
  const auto& state = transfers.value().value();
  std::printf("records: %lld\n", state ? (long long)state->records.size() : 0LL);
  std::printf("load list:              %5lld ms, longest stall %4lld ms\n", (long long)loadMs,
              (long long)loadStall);

  QQuickWindow window;
  window.resize(848, 682);
  window.show();
  runUntil([&] { return window.isExposed(); }, 5000);

  // The application shows the Send page first: what it loads (fonts, controls) is loaded
  // when a person first opens the Transfers page.
  Opened send = openPage(engine, window, watch, "SendPage");
  std::printf("open Send page (start):  %5lld ms  (before the window shows)\n", (long long)send.ms);
  delete send.page;
  Opened first = openPage(engine, window, watch);
  std::printf("open page (first):      %5lld ms, longest stall %4lld ms\n",
              (long long)first.ms, (long long)first.stall);
  delete first.page;
  Opened again = openPage(engine, window, watch);
  std::printf("open page (again):      %5lld ms, longest stall %4lld ms\n", (long long)again.ms,
              (long long)again.stall);

  // Scroll to the end and back, 60 px a frame.
  QObject* list = again.page;
  const double end = list->property("contentHeight").toDouble() - again.page->height();
  int frames = 0;
  qint64 longestFrame = 0;
  QElapsedTimer frameClock;
  double y = 0, step = 60;
  bool back = false, finished = false;
  const auto c = QObject::connect(&window, &QQuickWindow::frameSwapped, [&] {
    if (frames++ > 0) longestFrame = std::max(longestFrame, frameClock.restart());
    else frameClock.start();
    y += back ? -step : step;
    if (!back && y >= end) back = true;
    if (back && y <= 0) finished = true;
    list->setProperty("contentY", std::clamp(y, 0.0, end));
    window.update();
  });
  watch.start();
  clock.restart();
  list->setProperty("contentY", 0.0);
  window.update();
  runUntil([&] { return finished; }, 600000);
  QObject::disconnect(c);
  const qint64 scrollStall = watch.stop();
  std::printf("scroll %d px and back:  %5lld ms, %d frames, longest frame %lld ms, longest "
              "stall %4lld ms\n",
              int(end), (long long)clock.elapsed(), frames, (long long)longestFrame,
              (long long)scrollStall);
  const qint64 worst = std::max({loadStall, first.stall, again.stall, scrollStall});
  std::printf("longest stall (load, both opens, scroll): %lld ms — %s 50 ms\n", (long long)worst,
              worst < 50 ? "under" : "NOT under");
  delete again.page;

  // 4. "Clear finished", and the same records removed one by one as before.
  const auto finishedList = [&](const QString& name) {
    auto p = std::make_shared<Platform>(*platform);
    p->secureStorage = std::make_shared<MemoryStorage>();
    p->dataBaseDir = dir.filePath(name);
    writeRecords(p->dataBaseDir + "/KAVROFerrow", n, true);
    return p;
  };
  {
    Providers cleared(finishedList("clear"), settings);
    ui::UiContext clearContext(cleared, {});
    QQmlEngine clearEngine;
    clearEngine.addImportPath(QStringLiteral(KAVRO_QML_IMPORT_DIR));
    clearContext.attachTo(clearEngine);
    bool ready = false;
    [](TransfersNotifier& t, bool& done) -> QCoro::Task<void> {
      co_await t.ready();
      done = true;
    }(cleared.transfersProvider(), ready);
    runUntil([&] { return ready; });
    Opened page = openPage(clearEngine, window, watch);
    auto* model = qobject_cast<ui::TransferListModel*>(page.page->property("viewModel").value<QObject*>());
    const int before = model->count();
    int progressLines = 0;
    QObject::connect(model, &ui::TransferListModel::summaryChanged, [&] {
      progressLines += !model->clearingLine().isEmpty();
    });
    watch.start();
    clock.restart();
    const qint64 cpuBefore = [] {
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    }();
    model->clearFinished();
    const bool pressedTwice = [&] { const bool offered = model->canClearFinished(); model->clearFinished(); return offered; }();
    runUntil([&] { return model->count() == 0 && model->clearingLine().isEmpty(); });
    const qint64 cpuAfter = [] {
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    }();
    std::printf("clear finished, %d rows:  %5lld ms, UI thread CPU %lld ms, longest stall %4lld ms, "
                "%d progress updates, offered again while clearing: %s\n",
                before, (long long)clock.elapsed(), (long long)(cpuAfter - cpuBefore),
                (long long)watch.stop(), progressLines, pressedTwice ? "yes" : "no");
    delete page.page;
  }
  {
    Providers oneByOne(finishedList("one-by-one"), settings);
    TransfersNotifier& t = oneByOne.transfersProvider();
    bool ready = false;
    [](TransfersNotifier& t, bool& done) -> QCoro::Task<void> {
      co_await t.ready();
      done = true;
    }(t, ready);
    runUntil([&] { return ready; });
    const QList<TransferRecord> records = t.value().value()->records;
    bool done = false;
    watch.start();
    clock.restart();
    [](TransfersNotifier& t, QList<TransferRecord> records, bool& done) -> QCoro::Task<void> {
      for (const auto& r : records) co_await t.remove(r.id);
      done = true;
    }(t, records, done);
    runUntil([&] { return done; }, 600000);
    std::printf("the same, one by one:   %5lld ms, longest stall %4lld ms (as before)\n",
                (long long)clock.elapsed(), (long long)watch.stop());
  }
  return 0;
}
