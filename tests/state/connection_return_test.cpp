// Transfers cut off by a lost connection, offered again when it returns: through the real
// controller against the reference service that goes away mid-upload and comes back, with
// the network's reachability set by hand.

#include "app_fixture.h"
#include "connection_return.h"
#include "failures.h"
#include "fake_reachability.h"
#include "preferences_notifier.h"
#include "reference_service.h"
#include "scripted_service.h"

#include <QTemporaryDir>

#include <thread>

using namespace kavro;
using namespace kavro::test;

namespace {

constexpr qint64 MiB = 1 << 20;
// The exact error of a record whose upload lost its connection. It decides who waits: a failed
// record with another error is neither offered nor resumed, so a change of wording in the
// controller has to be made here too.
const QString kNoConnection = QStringLiteral("No connection. It will continue when you resume.");

// Runs the event loop for ms, so whatever was going to start has started.
void settleFor(int ms) {
  // Used before checks that nothing happened, where there is no condition to wait for. Too short a
  // time would let such a check pass before an unwanted resume had begun.
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class ConnectionReturnFlow : public ::testing::Test {
 protected:
  void SetUp() override { service = std::make_unique<ReferenceService>(dir.filePath("server")); }

  std::unique_ptr<App> app(const QString& apiBase) {
    return std::make_unique<App>(dir.filePath("data"), storage, apiBase);
  }
  void setResumeWhenOnline(App& a, bool on) {
    auto& preferences = a.providers->preferencesProvider();
    wait(preferences.ready());
    preferences.setResumeWhenOnline(on);
  }

  // Sends a file of 9 parts and stops the service once the first part is stored; yields
  // the record, once its upload has ended.
  TransferRecord sendAndLoseTheService(App& a) {
    auto sending = a.transfers().send(writeFile(dir.filePath("film.mov"), 64 * MiB + 1));
    waitUntil([&] {
      // state() returns a copy. Binding its member to a const reference keeps that copy alive
      // until the lambda returns.
      const auto& records = a.state().records;
      return !records.isEmpty() && records.first().doneChunks >= 1;
    });
    const QString id = a.state().records.first().id;
    // Off the event loop: the service's stop waits for the requests it is answering.
    std::thread stopping([this] { service->stop(); });
    // failureOf runs the event loop until the send fails, which lets the requests that stop is
    // waiting for come to an end. Joining the thread first would block the loop, and the two could
    // wait for each other.
    EXPECT_TRUE(failureOf(std::move(sending)));
    stopping.join();
    return a.record(id);
  }

  QTemporaryDir dir;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  std::unique_ptr<ReferenceService> service;
  // Starts online, so set(true) without a set(false) before it is no change and brings no news.
  FakeReachability network;
};

// Adds the parameter in a subclass, so the tests on the plain fixture share its helpers and still
// run once each.
class ServiceComesBack : public ConnectionReturnFlow,
                         public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceComesBack, TheCutTransferIsOfferedOrResumesByItselfAndCompletes) {
  const bool resumeWhenOnline = GetParam();
  auto a = app(service->base());
  setResumeWhenOnline(*a, resumeWhenOnline);
  ConnectionReturn connection(a->transfers(), network, a->providers->preferencesProvider());
  int offers = 0;
  // The signal also fires when the offer goes away, so just the changes to true are counted. The
  // total reveals an offer that came and went between two checks.
  QObject::connect(&connection, &ConnectionReturn::offeredChanged, [&] {
    if (connection.offered()) ++offers;
  });

  const TransferRecord cut = sendAndLoseTheService(*a);
  EXPECT_EQ(cut.status, TransferStatus::failed);
  EXPECT_EQ(cut.error.value_or(""), kNoConnection);
  // Proves that the upload was cut part way, so the later completion has to come from a resume.
  EXPECT_LT(cut.doneChunks, cut.chunkCount);

  // The service returns while the network still counts as offline, so a resume during the pause
  // would have succeeded and been seen. Only the later change to online may set one off.
  network.set(false);
  service->start();
  settleFor(300);
  EXPECT_EQ(a->record(cut.id).status, TransferStatus::failed) << "resumed while offline";
  network.set(true);

  if (resumeWhenOnline) {
    EXPECT_FALSE(connection.offered());
  } else {
    ASSERT_TRUE(connection.offered());
    settleFor(300);
    EXPECT_EQ(a->record(cut.id).status, TransferStatus::failed) << "resumed without the word";
    // Accepting withdraws the offer at once, without waiting for the transfer to finish.
    connection.resumeAll();
    EXPECT_FALSE(connection.offered());
  }
  waitUntil([&] { return a->record(cut.id).status == TransferStatus::ready; });
  EXPECT_EQ(a->record(cut.id).doneChunks, cut.chunkCount);
  // One offer when the switch is off. With it on there must be none, not even a brief one before
  // the automatic resume.
  EXPECT_EQ(offers, resumeWhenOnline ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Switch, ServiceComesBack, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "ResumesByItself" : "Offered");
                         });

// The service stops and starts again while the system stays online: no event says so,
// the probe of the service finds it, backing off while it is away.
class ServiceRestartsOnline : public ConnectionReturnFlow,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceRestartsOnline, TheProbeFindsItAndTheTransferIsOfferedOrResumes) {
  const bool resumeWhenOnline = GetParam();
  auto a = app(service->base());
  setResumeWhenOnline(*a, resumeWhenOnline);
  const auto first = std::chrono::milliseconds(100);
  ConnectionReturn connection(a->transfers(), network, a->providers->preferencesProvider(),
                              nullptr, first);
  const TransferRecord cut = sendAndLoseTheService(*a);
  ASSERT_EQ(cut.failure, FailureKind::connection);

  // Away: each probe finds nothing, and the next waits twice as long.
  waitUntil([&] { return connection.nextProbe() == first * 8; }, 5000);
  EXPECT_EQ(connection.probes(), 3);
  EXPECT_FALSE(connection.offered());
  EXPECT_EQ(a->record(cut.id).status, TransferStatus::failed);

  service->start();
  if (resumeWhenOnline) {
    waitUntil([&] { return a->record(cut.id).status == TransferStatus::ready; });
    EXPECT_FALSE(connection.offered());
  } else {
    waitUntil([&] { return connection.offered(); }, 5000);
    settleFor(300);
    EXPECT_EQ(a->record(cut.id).status, TransferStatus::failed) << "resumed without the word";
    const int asked = connection.probes();
    settleFor(500);
    EXPECT_EQ(connection.probes(), asked) << "probed on after the offer";
    connection.resumeAll();
    waitUntil([&] { return a->record(cut.id).status == TransferStatus::ready; });
  }
  EXPECT_EQ(a->record(cut.id).doneChunks, cut.chunkCount);
}

INSTANTIATE_TEST_SUITE_P(Switch, ServiceRestartsOnline, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "ResumesByItself" : "Offered");
                         });

// Quit mid-upload: at the next start the transfer resumes by itself with the switch on,
// and waits for the user's word with it off.
TEST_F(ConnectionReturnFlow, TransfersStoppedByQuitResumeAtStartOnlyWithTheSwitchOn) {
  for (const bool resumeWhenOnline : {false, true}) {
    SCOPED_TRACE(resumeWhenOnline ? "switch on" : "switch off");
    QString id;
    {
      auto a = app(service->base());
      setResumeWhenOnline(*a, resumeWhenOnline);
      // A file of its own each time: the earlier transfer, still paused, resumes from its
      // file as it was, and a rewritten one would be refused as changed.
      const QString name = resumeWhenOnline ? QStringLiteral("quit-on.bin") : QStringLiteral("quit-off.bin");
      auto sending = a->transfers().send(writeFile(dir.filePath(name), 64 * MiB + 1));
      waitUntil([&] {
        const auto& records = a->state().records;
        return !records.isEmpty() && records.first().name == name && records.first().doneChunks >= 1;
      });
      id = a->state().records.first().id;
      wait(a->transfers().pauseAll(std::chrono::seconds(20)));
      failureOf(std::move(sending));
      ASSERT_EQ(a->record(id).status, TransferStatus::paused);
    }
    auto a = app(service->base());
    // The loaded list is read before anything may resume (and so empty) it.
    wait(a->transfers().ready());
    EXPECT_TRUE(a->transfers().interrupted().contains(id));
    ConnectionReturn connection(a->transfers(), network, a->providers->preferencesProvider());
    if (resumeWhenOnline) {
      waitUntil([&] { return a->record(id).status == TransferStatus::ready; });
      EXPECT_TRUE(a->transfers().interrupted().isEmpty());
    } else {
      settleFor(500);
      EXPECT_EQ(a->record(id).status, TransferStatus::paused);
      EXPECT_TRUE(a->transfers().interrupted().contains(id));
    }
    // With the switch on, the first round's transfer resumed too and may still be sending:
    // paused as Quit would, so the app does not end under a running upload.
    wait(a->transfers().pauseAll(std::chrono::seconds(20)));
  }
}

TEST_F(ConnectionReturnFlow, TheNoticeGoesWithTheConnectionAndWithTheLastWaitingTransfer) {
  auto a = app(service->base());
  ConnectionReturn connection(a->transfers(), network, a->providers->preferencesProvider());
  const TransferRecord cut = sendAndLoseTheService(*a);
  service->start();
  // The transfer failed while the network still counted as online. It is offered after the next
  // loss and return, so the failure need not fall within the offline time.
  network.set(false);
  network.set(true);
  ASSERT_TRUE(connection.offered());
  network.set(false);
  EXPECT_FALSE(connection.offered());
  network.set(true);
  ASSERT_TRUE(connection.offered());
  // Dismissing hides the notice for this return only. The transfer keeps waiting, so the next loss
  // and return offer it again.
  connection.dismiss();
  EXPECT_FALSE(connection.offered());
  network.set(false);
  network.set(true);
  ASSERT_TRUE(connection.offered());
  // Removes the sole waiting transfer while the network stays online, so here the notice goes
  // because of the list and not the connection.
  wait(a->transfers().remove(cut.id));
  EXPECT_FALSE(connection.offered());
}

// A part the storage refused is not a lost connection: neither offered nor resumed when the
// connection returns, although a resume would now succeed.
TEST(ConnectionReturn, AnotherFailureIsNeitherOfferedNorResumed) {
  for (const bool resumeWhenOnline : {false, true}) {
    SCOPED_TRACE(resumeWhenOnline ? "switch on" : "switch off");
    QTemporaryDir dir;
    ScriptedService api;
    // Answers 500 to the put numbered 2 and 200 to the others, so the service stays reachable and
    // a single part is refused.
    api.answerPuts([](int n) { return n == 2 ? 500 : 200; });
    App a(dir.filePath("data"), std::make_shared<MemoryStorage>(), api.http.url());
    wait(a.providers->preferencesProvider().ready());
    a.providers->preferencesProvider().setResumeWhenOnline(resumeWhenOnline);
    FakeReachability network;
    ConnectionReturn connection(a.transfers(), network, a.providers->preferencesProvider());
    EXPECT_TRUE(failureOf(a.transfers().send(writeFile(dir.filePath("a.bin"), 16 * MiB + 1))));
    const TransferRecord failed = a.state().records.first();
    ASSERT_EQ(failed.status, TransferStatus::failed);
    api.answerPuts(nullptr);

    network.set(false);
    network.set(true);
    settleFor(500);
    EXPECT_FALSE(connection.offered());
    EXPECT_EQ(a.record(failed.id).status, TransferStatus::failed);
    // Asks the service rather than the record, so an upload completed behind an unchanged status
    // would be noticed as well.
    EXPECT_EQ(api.completions(), 0);
  }
}

TEST(ConnectionReturn, OnlyTransfersTheServerKnowsAndThatHaveNotExpiredWait) {
  // A record expires 7 days after its creation. An age of 8 days therefore puts the expiry one day
  // in the past, while the default age of 0 leaves 7 days to go.
  const auto record = [](QString id, TransferStatus status, QString error, qint64 ageDays = 0) {
    TransferRecord r;
    r.id = std::move(id);
    r.status = status;
    r.error = std::move(error);
    r.created = Timestamp::now().addSecs(-ageDays * 86400);
    r.expiresAt = r.created.addSecs(7 * 86400);
    return r;
  };
  TransfersState state;
  state.records = {
      record("waits", TransferStatus::failed, kNoConnection),
      record("expired", TransferStatus::failed, kNoConnection, 8),
      record("paused", TransferStatus::paused, kNoConnection),
      record("refused", TransferStatus::failed, "The server refused the request (503)."),
      // Never created on the server: nothing to resume, a new send is the next step.
      record("unsent", TransferStatus::failed,
             "No connection, so nothing was sent. Send the file again once you are online."),
      record("waits too", TransferStatus::failed, kNoConnection),
  };
  // The result keeps the order of the list. Each record left out misses one condition: not
  // expired, status failed, or the lost-connection error.
  EXPECT_EQ(waitingForConnection(state), (QStringList{"waits", "waits too"}));
}

TEST(Preferences, AChoiceOutlivesTheProgram) {
  QTemporaryDir dir;
  ReferenceService service(dir.filePath("server"));
  const auto storage = std::make_shared<MemoryStorage>();
  {
    App a(dir.filePath("data"), storage, service.base());
    auto& preferences = a.providers->preferencesProvider();
    wait(preferences.ready());
    EXPECT_FALSE(preferences.value().resumeWhenOnline);
    preferences.setResumeWhenOnline(true);
    EXPECT_TRUE(preferences.value().resumeWhenOnline);
    // The new value shows in memory at once, while the file may follow later. Polling the file
    // makes sure the choice is on disk before this App is destroyed. Until the file exists it
    // reads as false, so early polls do no harm.
    waitUntil([&] {
      return readPreferences(a.dataFolder() + "/preferences.json").values.resumeWhenOnline;
    });
  }
  App b(dir.filePath("data"), storage, service.base());
  wait(b.providers->preferencesProvider().ready());
  EXPECT_TRUE(b.providers->preferencesProvider().value().resumeWhenOnline);
}

}  // namespace
