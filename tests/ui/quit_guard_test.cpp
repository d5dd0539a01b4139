// Closing the window while a transfer runs: the rule that decides whether to ask, and the
// guard over the real controller and a scripted service whose part uploads the test holds,
// so the quit is seen waiting for the parts in flight. No window: close requests are sent
// to a plain object the guard watches.

#include "quit_guard.h"

#include "app_fixture.h"
#include "scripted_service.h"

#include <QCloseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace kavro;
using namespace kavro::test;
using namespace kavro::ui;

namespace {

TransferRecord rec(TransferStatus status) {
  TransferRecord r;
  r.id = QStringLiteral("r%1").arg(static_cast<int>(status));
  r.status = status;
  return r;
}

// Whether a close request to target went through.
bool close(QObject& target) {
  QCloseEvent event;
  QCoreApplication::sendEvent(&target, &event);
  return event.isAccepted();
}

class QuitGuardFlow : public ::testing::Test {
 protected:
  std::unique_ptr<App> app(const QString& apiBase) {
    return std::make_unique<App>(dir.filePath("data"), storage, apiBase);
  }
  QTemporaryDir dir;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  QObject window;
};

}  // namespace

TEST(QuitRule, AsksOnlyWhileATransferIsPreparingOrUploading) {
  using S = TransferStatus;
  struct Case {
    const char* what;
    QList<TransferRecord> records;
    bool asks;
  };
  const Case cases[] = {
      {"no transfers", {}, false},
      {"none active",
       {rec(S::ready), rec(S::paused), rec(S::failed), rec(S::revoked), rec(S::expired)},
       false},
      {"one preparing", {rec(S::ready), rec(S::preparing)}, true},
      {"one uploading", {rec(S::paused), rec(S::uploading)}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(quitNeedsAsking(c.records), c.asks) << c.what;
  EXPECT_EQ(QuitGuard::question(), "A file is still being sent. Quit and continue later?");
  EXPECT_EQ(QuitGuard::keepLabel(), "Keep sending");
  EXPECT_EQ(QuitGuard::quitLabel(), "Quit");
}

TEST_F(QuitGuardFlow, CloseMidUploadAsksOnceAndQuitEndsOnlyOnceThePartsInFlightAreSaved) {
  ScriptedService api;
  api.gated = true;
  auto a = app(api.http.url());
  QuitGuard guard(a->transfers(), std::chrono::seconds(20));
  guard.watch(&window);
  QSignalSpy asked(&guard, &QuitGuard::askingChanged), leaving(&guard, &QuitGuard::leaving),
      finished(&guard, &QuitGuard::finished);

  // 5 parts: 4 in flight, the last one never starts once the user has chosen to quit.
  auto sending = a->transfers().send(writeFile(dir.filePath("big.iso"), 32 * (1 << 20) + 1));
  waitUntil([&] { return api.arrived() == 4; });
  const QString id = a->state().records.first().id;

  EXPECT_FALSE(close(window));
  EXPECT_TRUE(guard.asking());
  EXPECT_FALSE(close(window));  // a second close while the question shows
  EXPECT_EQ(asked.count(), 1);

  guard.keepSending();
  EXPECT_FALSE(guard.asking());
  EXPECT_EQ(a->record(id).status, TransferStatus::uploading);
  EXPECT_FALSE(close(window));
  EXPECT_TRUE(guard.asking());

  guard.quit();
  EXPECT_FALSE(guard.asking());
  EXPECT_EQ(leaving.count(), 1);
  // Until the parts in flight have answered, the program must not end, nor the window close.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(finished.count(), 0);
  EXPECT_FALSE(close(window));
  EXPECT_EQ(asked.count(), 4);  // asked twice, answered twice: no question while leaving

  api.releaseAll();
  waitUntil([&] { return finished.count() == 1; });
  EXPECT_EQ(a->record(id).status, TransferStatus::paused);
  EXPECT_EQ(a->record(id).doneChunks, 4);
  EXPECT_EQ(api.arrived(), 4);
  EXPECT_TRUE(failureOf(std::move(sending)));
  EXPECT_EQ(api.completions(), 0);
  QFile index(a->dataFolder() + "/transfers.json");
  ASSERT_TRUE(index.open(QIODevice::ReadOnly));
  EXPECT_TRUE(index.readAll().contains("\"status\":\"paused\""));
}

TEST_F(QuitGuardFlow, WithNothingActiveCloseGoesThroughAndATerminationEndsAtOnce) {
  ScriptedService api;
  auto a = app(api.http.url());
  wait(a->transfers().send(writeFile(dir.filePath("small.txt"), 100)));
  QuitGuard guard(a->transfers());
  guard.watch(&window);
  QSignalSpy asked(&guard, &QuitGuard::askingChanged), finished(&guard, &QuitGuard::finished);

  EXPECT_TRUE(close(window));
  EXPECT_EQ(asked.count(), 0);

  guard.quitWithoutAsking();
  waitUntil([&] { return finished.count() == 1; });
  EXPECT_EQ(asked.count(), 0);
}
