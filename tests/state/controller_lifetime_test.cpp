// The controllers as a window uses them: started and dropped at any moment, or over an
// installation that could not start. Dropping a controller mid-operation must cancel the
// operation and leave nothing that touches the controller afterwards (AddressSanitizer
// sees those touches), and what was sent must still be resumable after a restart.

#include "app_fixture.h"
#include "scripted_service.h"

#include "reference_service.h"

#include <QFile>
#include <QFuture>
#include <qcoro/qcorofuture.h>

#include <filesystem>

using namespace kavro;
using namespace kavro::test;

namespace {

constexpr qint64 MiB = 1 << 20;

// Lets work left behind by a dropped controller (thread-pool hand-overs, answers in
// flight) run to its end.
void settle() {
  // Twenty passes of at most about 10 ms each. A pass may end early on an empty queue, so the
  // later ones pick up what other threads post in the meantime.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Waits for the future's end and drops its outcome, so a value, a failure and a cancellation all
// count as finished. The future is taken by value because the coroutine outlives the call
// expression that made it.
template <typename T>
QCoro::Task<void> finished(QFuture<T> future) {
  try {
    co_await future;
  } catch (...) {
  }
}

// A null pointer, meaning the operation did not fail, gives false, as does an exception of another
// type.
bool cancelled(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const CancelledException&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Apps made by one test share the data folder and the secure storage, so destroying one and
// calling app() again plays a restart of the program with what the first one kept.
class Lifetime : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();

  QString path(const QString& name) const { return dir.filePath(name); }
  std::unique_ptr<App> app(const QString& apiBase, const QString& panelBase = {}) {
    return std::make_unique<App>(dir.filePath("data"), storage, apiBase, panelBase);
  }
};

}  // namespace

TEST_F(Lifetime, EveryOperationFailsWithASentenceWhenTheStartFailed) {
  ScriptedService api;
  // The data folder's parent is a file, so the folder cannot be made.
  QFile blocker(path("data"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  auto a = app(api.http.url());
  ASSERT_TRUE(a->transfers().value().hasError());
  const QString file = writeFile(path("f.bin"), 10);

  // Functions rather than tasks, so that an operation starts when the loop reaches it and its
  // failure is caught under its own name. The coroutine lambdas keep their captures in the
  // closure, not in the coroutine frame, so this vector must live until the last task has ended.
  const std::vector<std::pair<const char*, std::function<QCoro::Task<void>()>>> operations = {
      {"send", [&]() -> QCoro::Task<void> { co_await a->transfers().send(file); }},
      {"resume", [&] { return a->transfers().resume("AAAAAAAAAAAAAAAAAAAAAA"); }},
      {"revoke", [&] { return a->transfers().revoke("AAAAAAAAAAAAAAAAAAAAAA"); }},
      {"remove", [&] { return a->transfers().remove("AAAAAAAAAAAAAAAAAAAAAA"); }},
      {"share link", [&]() -> QCoro::Task<void> {
         const QString id = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
         co_await a->transfers().shareLink(id);
       }},
      {"sign in", [&] { return a->account().signIn("ada@example.com", "pw"); }},
      {"sign out", [&] { return a->account().signOut(); }},
  };
  for (const auto& [name, operation] : operations) {
    const auto error = failureOf(operation());
    ASSERT_TRUE(error) << name;
    try {
      std::rethrow_exception(error);
    } catch (const StateError& e) {
      const QString text = QString::fromUtf8(e.what());
      EXPECT_TRUE(text.startsWith("KAVROFerrow could not start: Could not ")) << name << ": " << e.what();
      EXPECT_TRUE(text.contains(path("data"))) << name << ": " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << " failed with something else: " << e.what();
    }
  }
  // The failures came before any request: the API saw no creation, not even from "send".
  EXPECT_EQ(api.creates(), 0);
  a->account().refresh();  // never fails, also here
  settle();
}

TEST_F(Lifetime, DroppedWhileStarting) {
  ScriptedService api;
  auto platform = std::make_shared<Platform>();
  platform->secureStorage = storage;
  platform->sodiumLoader = std::make_shared<SystemSodiumLoader>();
  platform->dataBaseDir = path("data");
  Settings settings;
  settings.apiBase = settings.panelBase = QUrl(api.http.url());
  auto providers = std::make_unique<Providers>(platform, settings);
  providers->transfersProvider();
  providers->accountProvider();
  // A copy of the future outlives the container, which is how the test can still watch the start
  // after the reset. The start may end in a value or in an error here; what counts is that it
  // ends.
  const auto engine = providers->engineProvider();
  providers.reset();
  wait(finished(engine));
  settle();
  EXPECT_TRUE(engine.isFinished());
}

TEST_F(Lifetime, DroppedWhileHashingEndsTheSendAndSendsNothing) {
  ScriptedService api;
  auto a = app(api.http.url());
  const QString big = path("big.bin");
  // Extending an empty file gives 268435456 zero bytes without writing them from here, and hashing
  // that many takes long enough for the drop on the next lines to come first.
  std::filesystem::resize_file(writeFile(big, 0).toStdString(), 256 * MiB);
  auto sending = a->transfers().send(big);
  a->providers.reset();
  EXPECT_TRUE(cancelled(failureOf(std::move(sending))));
  settle();
  EXPECT_EQ(api.creates(), 0);
  EXPECT_TRUE(storage->entries().keys().filter(":").isEmpty());
}

TEST_F(Lifetime, DroppedWhileUploadingOrResumingLeavesAResumableTransfer) {
  ScriptedService api;
  // 25165829 bytes: at 8 MiB a part, three full parts and a last one of 5 bytes.
  const QString file = writeFile(path("f.bin"), 3 * 8 * MiB + 5);
  QString id;
  {
    api.gated = true;
    auto a = app(api.http.url());
    const TransfersNotifier::RecordId onRecord = [&](const QString& made) { id = made; };
    auto sending = a->transfers().send(file, onRecord);
    waitUntil([&] { return api.arrived() >= 1; });
    // The order matters: a PUT is known to be held at the gate, the controller goes, and then the
    // gate opens. Opened earlier, the upload could run to its end before the drop.
    a->providers.reset();
    api.releaseAll();
    EXPECT_TRUE(cancelled(failureOf(std::move(sending))));
    settle();
  }
  ASSERT_FALSE(isTemporaryId(id));
  {
    // After a restart it is paused; a resume dropped in flight leaves it paused again.
    auto a = app(api.http.url());
    EXPECT_EQ(a->record(id).status, TransferStatus::paused);
    // releaseAll() opened the gate in the first run, so it has to be closed again before the
    // resume starts.
    api.gated = true;
    // The service counts PUTs over the whole test, so the resume's own request shows as a rise
    // above this number; waiting for "at least 1" would pass at once.
    const int before = api.arrived();
    auto resuming = a->transfers().resume(id);
    waitUntil([&] { return api.arrived() > before; });
    a->providers.reset();
    api.releaseAll();
    EXPECT_TRUE(cancelled(failureOf(std::move(resuming))));
    settle();
  }
  auto a = app(api.http.url());
  EXPECT_EQ(a->record(id).status, TransferStatus::paused);
  wait(a->transfers().resume(id));
  EXPECT_EQ(a->record(id).status, TransferStatus::ready);
  // One completion for three runs: neither dropped run reached that step, and the last one did.
  EXPECT_EQ(api.completions(), 1);
}

TEST_F(Lifetime, AccountDroppedWhileSigningInOrRefreshingThePlan) {
  QFile accounts(path("accounts.json"));
  ASSERT_TRUE(accounts.open(QIODevice::WriteOnly));
  accounts.write(R"([{"email":"ada@example.com","password":"pw","plan":"plus"}])");
  accounts.close();
  ReferenceService panel(path("server"), path("accounts.json"));
  ScriptedService api;
  // Held before the sign-in starts, so that the drop falls between the panel's answer and the
  // plan's.
  api.holdPlan();
  {
    auto a = app(api.http.url(), panel.base());
    auto signingIn = a->account().signIn("ada@example.com", "pw");
    waitUntil([&] { return api.plansAsked() >= 1; });
    a->providers.reset();
    api.releaseAll();
    EXPECT_TRUE(cancelled(failureOf(std::move(signingIn))));
    settle();
  }
  // The sign-in itself was kept; the next start reads the plan a turn later.
  EXPECT_TRUE(storage->entries().contains("halcyra-token"));
  api.holdPlan();
  {
    auto a = app(api.http.url(), panel.base());
    wait(a->account().ready());
    // The count includes the request of the dropped sign-in, so 2 means that this start has asked
    // as well.
    waitUntil([&] { return api.plansAsked() >= 2; });
    a->providers.reset();
    api.releaseAll();
    settle();
  }
  auto a = app(api.http.url(), panel.base());
  wait(a->account().ready());
  // No hold is set for this start, so the plan arrives and the wait ends.
  waitUntil([&] { return a->account().value().value()->plan.has_value(); });
}
