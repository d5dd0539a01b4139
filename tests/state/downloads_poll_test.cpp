// How often the app asks about a live link's downloads, and the asking itself against a
// scripted service: only one that announces counts is asked, with the owner token, and the
// answer lands on the record.

#include "downloads_poll.h"

#include "app_fixture.h"
#include "link_choices.h"
#include "scripted_service.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

using namespace kavro;
using namespace kavro::test;
using namespace std::chrono_literals;

TEST(DownloadsSchedule, EachLinkWaitsTwiceAsLongUntilItsCountsMoveOrItGoes) {
  DownloadsSchedule schedule(1min, 8min);
  const qint64 m = 60'000;
  EXPECT_EQ(schedule.waitMs(0), std::nullopt);
  schedule.follow({"a"}, 0);
  schedule.follow({"a", "b"}, m / 2);
  struct Step {
    qint64 at;
    QStringList due;
    QStringList moved;  // asked, with these counts changed
  };
  const std::vector<Step> steps = {
      {m - 1, {}, {}},
      {m, {"a"}, {}},                    // a: next in 2 min
      {m + m / 2, {"b"}, {"b"}},         // b moved: next in 1 min
      {2 * m + m / 2, {"b"}, {}},        // b: next in 2 min
      {3 * m, {"a"}, {}},                // a: next in 4 min
      {4 * m + m / 2, {"b"}, {}},        // b: 4 min
      {7 * m, {"a"}, {}},                // a: 8 min, the longest
      {8 * m + m / 2, {"b"}, {}},        // b: 8 min
      {15 * m, {"a"}, {}},               // a: stays at 8
      {16 * m + m / 2, {"b"}, {}},       // b: stays at 8
      {23 * m - 1, {}, {}},
      {23 * m, {"a"}, {"a"}},            // a moved: back to 1 min
      {24 * m, {"a"}, {}},               // a: 2 min
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    EXPECT_EQ(schedule.due(s.at), s.due);
    for (const QString& id : s.due) schedule.asked(id, s.moved.contains(id), s.at);
  }
  EXPECT_EQ(schedule.waitMs(24 * m), m / 2);  // b's, before a's
  // A link that is no longer live is no longer asked about.
  schedule.follow({"b"}, 24 * m);
  EXPECT_EQ(schedule.due(30 * m), QStringList{"b"});
  schedule.follow({}, 30 * m);
  EXPECT_EQ(schedule.waitMs(30 * m), std::nullopt);
}

TEST(LiveLinks, OnlyReadyLinksThatStillWork) {
  const Timestamp now = Timestamp::fromIso("2030-01-01T00:00:00Z");
  const auto rec = [&](const char* id, TransferStatus status, qint64 expiresIn, bool deleted) {
    TransferRecord r;
    r.id = id;
    r.status = status;
    r.expiresAt = now.addSecs(expiresIn);
    if (deleted) r.downloads = DownloadCounts{1, 1, 1, 0, true};
    return r;
  };
  const TransfersState state{{rec("live", TransferStatus::ready, 60, false),
                              rec("expired", TransferStatus::ready, -60, false),
                              rec("used up", TransferStatus::ready, 60, true),
                              rec("paused", TransferStatus::paused, 60, false),
                              rec("revoked", TransferStatus::revoked, 60, false)},
                             {}};
  EXPECT_EQ(liveLinks(state, now), QStringList{"live"});
}

namespace {

class DownloadsPollFlow : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  ScriptedService api;
  std::unique_ptr<App> app() { return std::make_unique<App>(dir.filePath("data"), storage, api.http.url()); }
};

}  // namespace

TEST_F(DownloadsPollFlow, AServiceThatAnnouncesCountsIsAskedAndTheRecordKeepsTheAnswer) {
  api.announce({"download-stats"});
  api.answerCounts(200, R"({"started":2,"completed":1,"maxDownloads":null,"downloadsLeft":null,"deleted":false})");
  auto a = app();
  const TransferRecord sent = wait(a->transfers().send(writeFile(dir.filePath("a.txt"), 10)));
  DownloadsPoll poll(a->transfers(), nullptr, 20ms);
  waitUntil([&] { return a->record(sent.id).downloads.has_value(); });
  EXPECT_EQ(a->record(sent.id).downloads, (DownloadCounts{2, 1, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(api.countsOwner(), "owner-secret");
  EXPECT_EQ(downloadWords(a->record(sent.id)), "downloaded 2×");
  // Kept: the next program shows the counts before it asks. Its list is read once the save
  // of the counts is on disk: a program ended with a save on its way leaves the older list.
  waitUntil([&] { return readAll(a->dataFolder() + "/transfers.json").contains("\"started\":2"); });
  a.reset();
  const TransferRecord reloaded = app()->record(sent.id);
  ASSERT_TRUE(reloaded.downloads);
  EXPECT_EQ(reloaded.downloads->started, 2);
}

TEST_F(DownloadsPollFlow, AServiceWithoutCountsIsNeverAskedForThem) {
  auto a = app();
  const TransferRecord sent = wait(a->transfers().send(writeFile(dir.filePath("a.txt"), 10)));
  DownloadsPoll poll(a->transfers(), nullptr, 20ms);
  const int plans = api.plansAsked();
  waitUntil([&] { return api.plansAsked() > plans; });
  QElapsedTimer later;  // a dozen more turns of the schedule
  later.start();
  waitUntil([&] { return later.elapsed() > 300; });
  EXPECT_EQ(api.countsAsked(), 0);
  EXPECT_FALSE(a->record(sent.id).downloads);
}
