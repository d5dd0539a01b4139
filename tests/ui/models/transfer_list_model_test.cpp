// The Transfers page's list model: each effective status's row (words, pill, actions, bar),
// the count line and "Clear finished" over the real controller, rows kept by id (a
// progress tick changes one row), and the rebuild at a shown record's expiry.

#include "app_fixture.h"
#include "display_format.h"
#include "transfer_list_model.h"
#include "transfer_rows.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace kavro;
using namespace kavro::test;
using namespace kavro::ui;
using namespace std::chrono;

namespace {

// Builds transfer records by hand and checks what they turn into at three levels: the row function
// alone, a bare model fed through show(), and a model attached to a running App that read its
// records from disk. The first two levels pass the current time in, so expiry is tested by
// choosing an instant and not by waiting. The tests on the fixture use the real clock, because
// attach() takes no time, and wait on the event loop for what the controller or the model does
// later.
const Timestamp kNow = Timestamp::fromIso("2026-12-15T12:00:00.000Z");

// expiresIn is in seconds from kNow; a negative value puts the expiry in the past while the stored
// status stays as given. The 3 of 10 parts are what gives 0.3 for a bar without live upload
// progress.
TransferRecord record(QString id, TransferStatus status, qint64 expiresIn = 3 * 86400) {
  TransferRecord r;
  r.id = std::move(id);
  r.name = "report.pdf";
  r.size = 20 * (1 << 20);
  r.path = "/tmp/report.pdf";
  r.created = kNow.addSecs(-3600);
  r.expiresAt = kNow.addSecs(expiresIn);
  r.plan = "free";
  // Read from r.id, because the id parameter has already been moved from.
  r.link = "http://127.0.0.1/t/" + r.id;
  r.status = status;
  r.doneChunks = 3;
  r.chunkCount = 10;
  return r;
}

const LiveProgress kHashing{0, 100, 0, std::nullopt, TransferPhase::hashing};
const LiveProgress kCreating{0, 100, 0, std::nullopt, TransferPhase::creating};
// 25 of 100 sent gives a bar at 0.25, 2048 bytes a second reads "2.00 KB/s" and 90 seconds reads
// "1m 30s".
const LiveProgress kUploading{25, 100, 2048, seconds(90), TransferPhase::uploading};

struct RowCase {
  const char* what;
  TransferRecord record;
  std::optional<LiveProgress> progress;
  // The status the row must show, which may differ from the stored one: a ready record 60 seconds
  // past its expiry shows expired, but a revoked one stays revoked.
  TransferStatus pill;
  QString words;
  // copy, pause, resume, revoke, remove
  std::array<bool, 5> actions;
  bool bar;
  // Compared only when bar is true, as is indeterminate; the cases without a bar just carry 0
  // here.
  double value;
  bool indeterminate;
  bool dimmed;
  bool error;
};

}  // namespace

// The status words are the ones the command line prints too (transfer_rows).
TEST(TransferListRows, EachStatusReadsAndOffersWhatItShould) {
  auto failed = record("f", TransferStatus::failed);
  failed.error = "No connection. It will continue when you resume.";
  auto preparingNoParts = record("p0", TransferStatus::preparing);
  // With no part count there is nothing to divide the done parts by, so the row is expected to
  // show a full, steady bar (1.0).
  preparingNoParts.chunkCount = 0;
  // While hashing or creating, the bar keeps the 0.3 from the parts and is marked indeterminate,
  // even though live progress is given. Only the uploading phase takes its value from the live
  // bytes.
  const RowCase cases[] = {
      {"preparing, hashing", record("a", TransferStatus::preparing), kHashing,
       TransferStatus::preparing, "fingerprinting", {0, 0, 0, 1, 0}, true, 0.3, true, false, false},
      {"preparing, creating", record("a", TransferStatus::preparing), kCreating,
       TransferStatus::preparing, "creating", {0, 0, 0, 1, 0}, true, 0.3, true, false, false},
      {"preparing, no parts known", preparingNoParts, std::nullopt, TransferStatus::preparing,
       "creating", {0, 0, 0, 1, 0}, true, 1.0, false, false, false},
      {"uploading, live", record("a", TransferStatus::uploading), kUploading,
       TransferStatus::uploading, "2.00 KB/s \u00b7 1m 30s left", {0, 1, 0, 1, 0}, true, 0.25,
       false, false, false},
      {"uploading, no progress yet", record("a", TransferStatus::uploading), std::nullopt,
       TransferStatus::uploading, "\u2014 \u00b7 \u2014 left", {0, 1, 0, 1, 0}, true, 0.3, false,
       false, false},
      {"paused", record("a", TransferStatus::paused), std::nullopt, TransferStatus::paused,
       "3/10 parts uploaded", {0, 0, 1, 1, 0}, true, 0.3, false, false, false},
      {"paused, past expiry", record("a", TransferStatus::paused, -60), std::nullopt,
       TransferStatus::expired, "expired " + rowDate(kNow.addSecs(-60)), {0, 0, 0, 0, 1}, false,
       0, false, true, false},
      {"ready", record("a", TransferStatus::ready), std::nullopt, TransferStatus::ready,
       "expires in 3 days", {1, 0, 0, 1, 0}, false, 0, false, false, false},
      {"ready, past expiry", record("a", TransferStatus::ready, -60), std::nullopt,
       TransferStatus::expired, "expired " + rowDate(kNow.addSecs(-60)), {0, 0, 0, 0, 1}, false,
       0, false, true, false},
      {"failed with its sentence", failed, std::nullopt, TransferStatus::failed, *failed.error,
       {0, 0, 1, 1, 0}, true, 0.3, false, false, true},
      {"failed without one", record("a", TransferStatus::failed), std::nullopt,
       TransferStatus::failed, "failed", {0, 0, 1, 1, 0}, true, 0.3, false, false, true},
      {"failed, past expiry", record("a", TransferStatus::failed, -60), std::nullopt,
       TransferStatus::expired, "expired " + rowDate(kNow.addSecs(-60)), {0, 0, 0, 0, 1}, false,
       0, false, true, false},
      {"revoked", record("a", TransferStatus::revoked), std::nullopt, TransferStatus::revoked,
       "revoked", {0, 0, 0, 0, 1}, false, 0, false, true, false},
      {"revoked, past expiry", record("a", TransferStatus::revoked, -60), std::nullopt,
       TransferStatus::revoked, "revoked", {0, 0, 0, 0, 1}, false, 0, false, true, false},
  };
  for (const auto& c : cases) {
    // All cases share the checks below, so a failure needs the case's name to be told apart.
    SCOPED_TRACE(c.what);
    const TransferRowView v = transferRow(c.record, c.progress, kNow);
    EXPECT_EQ(v.status, c.pill);
    // The date goes through rowDate on both sides, so this pins the order, the separators and the
    // status words, not the date's own format.
    EXPECT_EQ(v.subLine, "20.0 MB  \u00b7  " + rowDate(c.record.created) + "  \u00b7  " + c.words);
    // The order must match the one noted at RowCase::actions. The outer parentheses keep the
    // commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::array<bool, 5>{v.copyLink, v.pause, v.resume, v.revoke, v.remove}), c.actions);
    // Every row offers exactly one of revoking and removing.
    EXPECT_NE(v.revoke, v.remove);
    EXPECT_EQ(v.showBar, c.bar);
    if (c.bar) {
      EXPECT_DOUBLE_EQ(v.barValue, c.value);
      EXPECT_EQ(v.barIndeterminate, c.indeterminate);
    }
    EXPECT_EQ(v.dimmed, c.dimmed);
    EXPECT_EQ(v.subLineIsError, c.error);
  }
}

TEST(TransferListRows, CountsAndClearFinishedFollowTheClock) {
  TransferListModel model;
  // An empty list has a sentence of its own instead of three zero counts.
  model.show({}, kNow);
  EXPECT_EQ(model.subtitle(), "Nothing sent yet.");
  EXPECT_FALSE(model.canClearFinished());

  TransfersState state;
  // Ready counts as live and uploading as in progress. The revoked record appears only in the
  // total, and it alone makes clearing possible.
  state.records = {record("r", TransferStatus::ready), record("u", TransferStatus::uploading),
                   record("x", TransferStatus::revoked)};
  model.show(state, kNow);
  EXPECT_EQ(model.subtitle(), "1 live \u00b7 1 in progress \u00b7 3 total");
  EXPECT_TRUE(model.canClearFinished());

  // A paused record is kept by "Clear finished" until its expiry, and cleared after it.
  state.records = {record("p", TransferStatus::paused, 60)};
  model.show(state, kNow);
  EXPECT_EQ(model.subtitle(), "0 live \u00b7 0 in progress \u00b7 1 total");
  EXPECT_FALSE(model.canClearFinished());
  // The model names the moment its rows next go out of date, here the paused record's expiry.
  EXPECT_EQ(model.refreshAt(), kNow.addSecs(60));
  // Same state, one second past the expiry: only the clock differs, and that is enough to turn the
  // row into a removable one.
  model.show(state, kNow.addSecs(61));
  EXPECT_TRUE(model.canClearFinished());
  EXPECT_TRUE(model.row(0).remove);
  // An expired row has no later change to wait for, so no refresh time is left.
  EXPECT_FALSE(model.refreshAt());
}

TEST(TransferListRows, AProgressTickChangesOnlyItsRow) {
  TransferListModel model;
  TransfersState state;
  state.records = {record("u", TransferStatus::uploading), record("r", TransferStatus::ready),
                   record("p", TransferStatus::paused)};
  // Progress is matched to its row by the record's id.
  state.progress["u"] = kUploading;
  model.show(state, kNow);

  // The spies start after the first show(), so the rows it inserted are not counted.
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  auto tick = kUploading;
  tick.sent = 50;
  state.progress["u"] = tick;
  model.show(state, kNow);
  // A hard stop, since the next lines index into the first signal. Its first two arguments are the
  // top and bottom of the changed range; both being row 0 means that no other row was touched.
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 0);
  EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 0);
  EXPECT_DOUBLE_EQ(model.data(model.index(0), TransferListModel::BarValueRole).toDouble(), 0.5);

  // The same state again changes nothing.
  model.show(state, kNow);
  EXPECT_EQ(changed.size(), 1);
  EXPECT_EQ(inserted.size() + removed.size() + reset.size(), 0);

  // A new record comes in at the top; the others stay as they were.
  state.records.prepend(record("n", TransferStatus::preparing));
  model.show(state, kNow);
  ASSERT_EQ(inserted.size(), 1);
  // Argument 0 is the parent index and argument 1 the first row affected; the removal below is
  // read the same way.
  EXPECT_EQ(inserted[0][1].toInt(), 0);
  EXPECT_EQ(changed.size(), 1);
  // A removed one leaves; again nothing else changes.
  state.records.removeAt(2);
  model.show(state, kNow);
  ASSERT_EQ(removed.size(), 1);
  EXPECT_EQ(removed[0][1].toInt(), 2);
  EXPECT_EQ(changed.size(), 1);
  EXPECT_EQ(reset.size(), 0);
  EXPECT_EQ(model.data(model.index(2), TransferListModel::IdRole).toString(), "p");
}

// A fresh installation whose transfers.json holds the records given.
class TransferListFlow : public ::testing::Test {
 protected:
  // The file has to be complete before the App is constructed, as the records are to be found
  // there at its start. The folder lies inside the data root handed to the App.
  std::unique_ptr<App> appWith(const QList<TransferRecord>& records) {
    const QString folder = dir.filePath("data/KAVROFerrow");
    EXPECT_TRUE(QDir().mkpath(folder));
    Json array = Json::array();
    for (const auto& r : records) array.push_back(r.toJson());
    QFile index(folder + "/transfers.json");
    EXPECT_TRUE(index.open(QIODevice::WriteOnly));
    index.write(QByteArray::fromStdString(array.dump()));
    index.close();
    // Nothing here reaches a server: revoked and finished records are only removed.
    return std::make_unique<App>(dir.filePath("data"), storage, "http://127.0.0.1:9");
  }
  // ids name files and keychain entries, so they must look like the server's (22 characters
  // of base64url); the list is newest first, so each record is made a minute before the last.
  TransferRecord stored(const QString& name, TransferStatus status, qint64 expiresIn) {
    // "ready" becomes "ready" followed by 17 letters A. Names must stay within 22 characters and
    // hold no capital A, or the test that strips the padding gets a different name back. The
    // expiry of 0 is replaced below.
    auto r = record(name.leftJustified(22, 'A'), status, 0);
    r.created = Timestamp::now().addSecs(-60 * ++made);
    // Counted from the real clock, not from kNow, because an attached model judges expiry by the
    // actual time.
    r.expiresAt = Timestamp::now().addSecs(expiresIn);
    r.created.utc = false;
    r.expiresAt.utc = true;
    return r;
  }

  QTemporaryDir dir;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  // Starts at 0 for each test, since every test gets a fresh fixture: the first record is 60
  // seconds old, the second 120.
  int made = 0;
};

TEST_F(TransferListFlow, ClearFinishedRemovesOnlyTheFinished) {
  auto app = appWith({stored("ready", TransferStatus::ready, 3600),
                      stored("revoked", TransferStatus::revoked, 3600),
                      stored("paused", TransferStatus::paused, 3600),
                      stored("failed-old", TransferStatus::failed, -60),
                      stored("ready-old", TransferStatus::ready, -60),
                      stored("failed", TransferStatus::failed, 3600)});
  // Declared after the app, so it is destroyed first and does not outlive the controller it is
  // attached to.
  TransferListModel model;
  model.attach(app->transfers());
  // Only "ready" is live: "ready-old" is stored as ready too, but is past its expiry. The same
  // rule makes "ready-old" and "failed-old" finished, along with "revoked".
  EXPECT_EQ(model.subtitle(), "1 live \u00b7 0 in progress \u00b7 6 total");
  ASSERT_TRUE(model.canClearFinished());
  // The removals complete later, through the event loop, hence the wait for three rows.
  model.clearFinished();
  waitUntil([&] { return model.count() == 3; });
  QStringList left;
  for (int i = 0; i < model.count(); ++i) left << QString(model.row(i).id).remove(QChar('A'));
  EXPECT_EQ(left, (QStringList{"ready", "paused", "failed"}));
  EXPECT_FALSE(model.canClearFinished());
  // The records must be gone from the controller's state too, not just from the rows.
  EXPECT_EQ(app->state().records.size(), 3);
}

TEST_F(TransferListFlow, AShownRecordTurnsExpiredByItselfAtItsExpiry) {
  // Two seconds leave room to see the row live first and still keep the test short.
  auto app = appWith({stored("soon", TransferStatus::ready, 2)});
  TransferListModel model;
  model.attach(app->transfers());
  ASSERT_EQ(model.count(), 1);
  // Without this, a row that was expired from the start would pass the wait below at once.
  ASSERT_TRUE(model.row(0).copyLink);
  // No new state arrives: the model's own timer rebuilds it.
  waitUntil([&] { return model.row(0).status == TransferStatus::expired; }, 5000);
  EXPECT_TRUE(model.row(0).remove);
  EXPECT_FALSE(model.row(0).copyLink);
  EXPECT_TRUE(model.canClearFinished());
}
