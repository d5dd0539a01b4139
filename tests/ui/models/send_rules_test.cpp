// The Send page's and link card's rules as tables: which transfer the page shows, how each
// phase reads and what it offers, the drop rule, the facts and the link box.

#include "link_card_model.h"
#include "send_rules.h"
#include "transfer_list_model.h"

#include <gtest/gtest.h>

using namespace kavro;
using namespace kavro::ui;
using namespace std::chrono;

namespace {

// A fixed instant keeps the tables independent of the real clock. It plays two parts: the start of
// the run for currentTransfer, and the present moment for the views, where expiry is measured from
// it.
const Timestamp kNow = Timestamp::fromIso("2026-12-15T12:00:00.000Z");
// Byte counts built from this are expected back as "MB" in the texts (10 * MiB reads "10.0 MB"),
// so the labels count in steps of 1024, not 1000.
constexpr qint64 MiB = 1 << 20;

// Fills in only the id, creation time and status; each test sets the other fields it depends on. A
// negative offset puts the creation before kNow, which currentTransfer treats as an earlier run.
TransferRecord rec(QString id, qint64 createdSecsFromStart, TransferStatus status) {
  TransferRecord r;
  r.id = std::move(id);
  r.created = kNow.addSecs(createdSecsFromStart);
  r.status = status;
  return r;
}

}  // namespace

// A record qualifies only if it was created strictly after the start: offset 0 gives nothing,
// offset 10 does. Dismissed and revoked records are passed over rather than ending the search, so
// with "b" dismissed the older "a" is shown, even though it failed.
TEST(CurrentTransfer, NewestOfThisRunNotDismissedNorRevoked) {
  using S = TransferStatus;
  struct Case {
    const char* what;
    QList<TransferRecord> records;  // newest first
    QSet<QString> dismissed;
    QString expected;  // empty: the drop zone
  };
  const Case cases[] = {
      {"nothing sent", {}, {}, ""},
      {"only an earlier run", {rec("old", -60, S::ready)}, {}, ""},
      {"an earlier run's upload still running", {rec("old", -1, S::uploading)}, {}, ""},
      {"made exactly at the start", {rec("same", 0, S::preparing)}, {}, ""},
      {"newest first", {rec("b", 20, S::uploading), rec("a", 10, S::ready)}, {}, "b"},
      {"newest dismissed", {rec("b", 20, S::ready), rec("a", 10, S::failed)}, {"b"}, "a"},
      {"newest revoked", {rec("b", 20, S::revoked), rec("a", 10, S::paused)}, {}, "a"},
      {"all left the page",
       {rec("b", 20, S::revoked), rec("a", 10, S::ready), rec("old", -5, S::ready)},
       {"a"},
       ""},
  };
  for (const auto& c : cases) {
    const auto current = currentTransfer(c.records, kNow, c.dismissed);
    // No current transfer is turned into an empty QString so that one comparison serves both
    // outcomes; Qt treats a null and an empty string as equal.
    EXPECT_EQ(current ? current->id : QString(), c.expected) << c.what;
  }
}

// The live phase, when there is one, decides the texts over the stored status: an uploading record
// that is hashing again reads like a preparing one. Without live progress the view falls back to
// the record's status and part counts.
TEST(TransferView, PhaseTextsBarAndControls) {
  using S = TransferStatus;
  using P = TransferPhase;
  struct Case {
    const char* what;
    S status;
    // These become doneChunks and chunkCount, which set the bar when no live upload does: 3 of 10
    // gives 0.3. With 0 of 0 the expected bar is 1, so an empty count must not lead to a division
    // by zero.
    int done, count;
    std::optional<QString> error;
    std::optional<LiveProgress> progress;
    // Seconds from kNow to the expiry. The row with -1 is a paused transfer that has just expired:
    // it loses Resume but keeps Discard and the offer to send another.
    qint64 expiresInSecs;
    QString title, subtitle;
    bool subtitleIsError;
    double bar;
    // Pause is shown in every preparing and uploading row but enabled only while parts are going
    // up; during hashing, creating and finishing it is visible and disabled. Resume and "send
    // another" belong to the paused and failed rows.
    bool indeterminate, showPause, pauseEnabled, showResume, showSendAnother;
    QString cancel;
  };
  // Every record in this table gets this size, including the one for the empty file.
  const qint64 size = 20 * MiB;
  const LiveProgress hashing{0, size, 0, std::nullopt, P::hashing};
  const LiveProgress creating{0, size, 0, std::nullopt, P::creating};
  // Half the bytes are done, so the bar is expected at 0.5 although the record has 1 of 3 parts:
  // live bytes win over the part count. The rate and the seconds appear as "1.50 MB/s" and "7s
  // left".
  const LiveProgress uploading{10 * MiB, size, 1.5 * MiB, seconds(7), P::uploading};
  // A total of zero bytes must give a full bar, not 0/0. The subtitle still reads "0 B of 20.0 MB"
  // because its total comes from the record, and a zero rate and absent time left are drawn as
  // dashes.
  const LiveProgress emptyFile{0, 0, 0, std::nullopt, P::uploading};
  // The rate and time left given here do not show up in the expected subtitle, which is a fixed
  // sentence in this phase.
  const LiveProgress finishing{size, size, 2 * MiB, seconds(0), P::finishing};
  const qint64 week = 7 * 86400;
  const Case cases[] = {
      {"preparing, hashing", S::preparing, 0, 3, {}, hashing, week,
       "Reading and fingerprinting\u2026",
       "SHA-256 of the whole file, so the receiver can verify it.", false, 0, true, true,
       false, false, false, "Cancel"},
      {"preparing, creating", S::preparing, 0, 3, {}, creating, week,
       "Creating the transfer\u2026",
       "Asking api.example.test for upload slots. The key stays here.", false, 0, true, true,
       false, false, false, "Cancel"},
      {"resumed upload, hashing again", S::uploading, 1, 3, {}, hashing, week,
       "Reading and fingerprinting\u2026",
       "SHA-256 of the whole file, so the receiver can verify it.", false, 1.0 / 3, true,
       true, false, false, false, "Cancel"},
      {"uploading, live progress", S::uploading, 1, 3, {}, uploading, week,
       "Encrypting and uploading",
       "10.0 MB of 20.0 MB  \u00b7  1.50 MB/s  \u00b7  7s left", false, 0.5, false, true,
       true, false, false, "Cancel"},
      {"uploading, no live progress", S::uploading, 1, 3, {}, std::nullopt, week,
       "Encrypting and uploading", "0 B of 20.0 MB  \u00b7  \u2014  \u00b7  \u2014 left",
       false, 1.0 / 3, false, true, true, false, false, "Cancel"},
      {"uploading an empty file", S::uploading, 0, 1, {}, emptyFile, week,
       "Encrypting and uploading", "0 B of 20.0 MB  \u00b7  \u2014  \u00b7  \u2014 left",
       false, 1, false, true, true, false, false, "Cancel"},
      {"finishing", S::uploading, 3, 3, {}, finishing, week, "Sealing\u2026",
       "Telling the server every part is in place.", false, 1, true, true, false, false,
       false, "Cancel"},
      {"paused, 3 of 10", S::paused, 3, 10, {}, std::nullopt, week, "Paused",
       "3 of 10 parts are already on the server.", false, 0.3, false, false, false, true,
       true, "Discard"},
      {"paused, expired", S::paused, 3, 10, {}, std::nullopt, -1, "Paused",
       "3 of 10 parts are already on the server.", false, 0.3, false, false, false, false,
       true, "Discard"},
      {"paused, no parts at all", S::paused, 0, 0, {}, std::nullopt, week, "Paused",
       "0 of 0 parts are already on the server.", false, 1, false, false, false, true, true,
       "Discard"},
      {"failed with a sentence", S::failed, 1, 3,
       QString("No connection. It will continue when you resume."), std::nullopt, week,
       "Stopped", "No connection. It will continue when you resume.", true, 1.0 / 3, false,
       false, false, true, true, "Discard"},
      {"failed without one", S::failed, 1, 3, {}, std::nullopt, week, "Stopped",
       "Something went wrong.", true, 1.0 / 3, false, false, false, true, true, "Discard"},
  };
  for (const auto& c : cases) {
    TransferRecord r = rec("id", 10, c.status);
    r.name = "report.pdf";
    r.size = size;
    r.doneChunks = c.done;
    r.chunkCount = c.count;
    // A failed record with no error text falls back to "Something went wrong.". No failure kind is
    // set in this table, and the failed rows still offer Resume.
    r.error = c.error;
    r.expiresAt = kNow.addSecs(c.expiresInSecs);
    // The host is passed in because the creating phase names it in its subtitle.
    const auto v = transferView(r, c.progress, "api.example.test", kNow);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(v.title, c.title);
    EXPECT_EQ(v.subtitle, c.subtitle);
    EXPECT_EQ(v.subtitleIsError, c.subtitleIsError);
    // The thirds have no exact binary form, so this comparison allows a few units of rounding in
    // the last place.
    EXPECT_DOUBLE_EQ(v.barValue, c.bar);
    EXPECT_EQ(v.barIndeterminate, c.indeterminate);
    EXPECT_EQ(v.showPause, c.showPause);
    EXPECT_EQ(v.pauseEnabled, c.pauseEnabled);
    EXPECT_EQ(v.showResume, c.showResume);
    EXPECT_EQ(v.showSendAnother, c.showSendAnother);
    EXPECT_EQ(v.cancelLabel, c.cancel);
  }
}

// 20 MB in parts of 8 MB is 2.5, hence 3 parts with the last one short. The test sets the count on
// the record but no part size.
TEST(TransferView, SizeLineNamesThePartsAndThePartSize) {
  TransferRecord r = rec("id", 10, TransferStatus::uploading);
  r.size = 20 * MiB;
  r.chunkCount = 3;
  EXPECT_EQ(transferView(r, std::nullopt, "h", kNow).sizeLine,
            "20.0 MB  \u00b7  3 parts of 8.00 MB");
}

TEST(SendPage, DropRule) {
  struct Case {
    QStringList paths;
    // At most one of the two is set: a single path is sent, several give only the notice, and an
    // empty drop gives neither. Several paths are refused as a whole; the first is not sent on its
    // own.
    std::optional<QString> send, notice;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{"/tmp/a folder"}, QString("/tmp/a folder"), std::nullopt},
      {{"/tmp/a", "/tmp/b"}, std::nullopt, QString("One file at a time \u2014 zip a folder first.")},
      {{"/tmp/a", "/tmp/b", "/tmp/c"}, std::nullopt,
       QString("One file at a time \u2014 zip a folder first.")},
  };
  for (const auto& c : cases) {
    const auto outcome = dropOutcome(c.paths);
    EXPECT_EQ(outcome.send, c.send) << c.paths.join(",").toStdString();
    EXPECT_EQ(outcome.notice, c.notice) << c.paths.join(",").toStdString();
  }
}

TEST(SendPage, FactsFollowThePlan) {
  struct Case {
    bool plus;
    QStringList lines;  // icon|title|subtitle
  };
  const Case cases[] = {
      {false,
       {"lock|End-to-end encrypted|XChaCha20-Poly1305, key only in the link",
        "clock|Link lives 7 days|Then the file is gone from the server",
        "ruler|Up to 2 GB|Free \u00b7 sign in for 50 GB"}},
      {true,
       {"lock|End-to-end encrypted|XChaCha20-Poly1305, key only in the link",
        "clock|Link lives 30 days|Then the file is gone from the server",
        "ruler|Up to 50 GB|Halcyra Plus"}},
  };
  for (const auto& c : cases) {
    QStringList got;
    // Joining each fact into one string lets a single list comparison check the number of facts,
    // their order and all three fields.
    for (const auto& f : facts(c.plus)) got << f.icon + "|" + f.title + "|" + f.subtitle;
    EXPECT_EQ(got, c.lines) << "plus " << c.plus;
  }
}

// The true wording speaks of a link others may already hold; the false one of an upload that is
// still under way and can be started again.
TEST(SendPage, RevokeQuestionHasTwoWordings) {
  EXPECT_EQ(revokeQuestion(true).title, "Revoke this link?");
  EXPECT_EQ(revokeQuestion(true).body,
            "The file is deleted from the server right away. Anyone who has the link will see "
            "\u201cnot found\u201d.");
  EXPECT_EQ(revokeQuestion(false).title, "Cancel this transfer?");
  EXPECT_EQ(revokeQuestion(false).body,
            "Parts already uploaded are deleted from the server. You can start again any time.");
}

TEST(LinkCard, LinkBoxReadsByState) {
  const QString link = "https://x.test/t/abc#k=key";
  struct Case {
    LinkState state;
    QString expected;
  };
  const Case cases[] = {
      {LinkState::pending, "\u2026"},
      {LinkState::none, "\u2026"},
      {LinkState::known, link},
      {LinkState::failed, "Key not found in the keychain."},
  };
  // The link is handed over in every state, so the table also checks that it is displayed only
  // when known; a failed lookup shows its sentence even with a link at hand.
  for (const auto& c : cases) EXPECT_EQ(linkBoxText(c.state, link), c.expected);
}

TEST(LinkCard, SubLineNamesFileSizeAndExpiry) {
  TransferRecord r = rec("id", 10, TransferStatus::ready);
  r.name = "holiday.mov";
  // 1536 / 1024 = 1.5, written with two decimals as "1.50 KB".
  r.size = 1536;
  r.expiresAt = kNow.addSecs(7 * 86400);
  EXPECT_EQ(linkCardSubLine(r, kNow), "holiday.mov  \u00b7  1.50 KB  \u00b7  expires in 7 days");
  // What the sender chose beyond the life follows it.
  r.maxDownloads = 1;
  // The chosen options form one group: single spaces surround the dot between "1 download" and
  // "password", double spaces the dots between the main fields.
  r.password = true;
  EXPECT_EQ(linkCardSubLine(r, kNow),
            "holiday.mov  \u00b7  1.50 KB  \u00b7  expires in 7 days  \u00b7  1 download \u00b7 password");
}

// An id survives only if its record is still in the list, still paused and not yet expired. The
// result follows the order of the records, so interrupted ids "a", "b" come back as "b", "a".
TEST(SendPage, InterruptedLineCountsTheInterruptedStillPaused) {
  using S = TransferStatus;
  // Created before the run and good for another hour, so only the status and the interrupted ids
  // vary between rows.
  const auto live = [](QString id, S status) {
    TransferRecord r = rec(std::move(id), -60, status);
    r.expiresAt = kNow.addSecs(3600);
    return r;
  };
  TransferRecord expired = live("gone", S::paused);
  expired.expiresAt = kNow.addSecs(-1);
  struct Case {
    const char* what;
    QList<TransferRecord> records;
    QStringList interrupted;
    QStringList expected;
    QString line;
  };
  const Case cases[] = {
      {"none interrupted", {live("a", S::paused)}, {}, {}, ""},
      {"one", {live("a", S::paused)}, {"a"}, {"a"}, "1 transfer was interrupted."},
      {"two, in the list's order",
       {live("b", S::paused), live("x", S::paused), live("a", S::paused)},
       {"a", "b"},
       {"b", "a"},
       "2 transfers were interrupted."},
      {"resumed, finished or failed since",
       {live("a", S::uploading), live("b", S::ready), live("c", S::failed), live("d", S::paused)},
       {"a", "b", "c", "d"},
       {"d"},
       "1 transfer was interrupted."},
      {"expired while paused", {expired}, {"gone"}, {}, ""},
      {"removed from the list", {live("b", S::paused)}, {"a"}, {}, ""},
  };
  for (const auto& c : cases) {
    const QStringList ids = stillInterrupted(c.records, c.interrupted, kNow);
    EXPECT_EQ(ids, c.expected) << c.what;
    // The line depends on the filtered count, not on how many were interrupted at first: four ids
    // with one still paused read "1 transfer was interrupted.", and zero gives an empty line.
    EXPECT_EQ(interruptedLine(ids.size()), c.line) << c.what;
  }
  EXPECT_EQ(interruptedLine(12), "12 transfers were interrupted.");
}

// What a stopped transfer offers, on the Send page and in its Transfers row, by why it
// stopped: Resume only where it can succeed; "Send again" and "Remove from list" where the
// transfer has ended; only removal for a file the plan cannot take.
TEST(StoppedTransfer, OffersFollowWhyItStopped) {
  struct Case {
    const char* what;
    QString id;
    TransferStatus status;
    std::optional<FailureKind> kind;
    // Send page: Resume, Send again, Remove from list, Discard; row: Resume, Send again, Revoke, Remove
    std::array<bool, 4> page, row;
  };
  using K = FailureKind;
  using S = TransferStatus;
  const QString made = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
  // Used only by the two rows that fail before the transfer is created, notCreated and planLimit.
  const QString never = QStringLiteral("pending-1765800000000000");
  const Case cases[] = {
      {"paused", made, S::paused, std::nullopt, {1, 0, 0, 1}, {1, 0, 1, 0}},
      {"connection lost", made, S::failed, K::connection, {1, 0, 0, 1}, {1, 0, 1, 0}},
      {"a part refused", made, S::failed, K::refused, {1, 0, 0, 1}, {1, 0, 1, 0}},
      {"file moved", made, S::failed, K::fileMissing, {1, 0, 0, 1}, {1, 0, 1, 0}},
      {"file unreadable", made, S::failed, K::fileError, {1, 0, 0, 1}, {1, 0, 1, 0}},
      {"something else", made, S::failed, K::other, {1, 0, 0, 1}, {1, 0, 1, 0}},
      {"file changed", made, S::failed, K::fileChanged, {0, 1, 1, 0}, {0, 1, 0, 1}},
      {"key gone", made, S::failed, K::keyGone, {0, 1, 1, 0}, {0, 1, 0, 1}},
      {"upload gone", made, S::failed, K::uploadGone, {0, 1, 1, 0}, {0, 1, 0, 1}},
      {"refused before creation", never, S::failed, K::notCreated, {0, 1, 1, 0}, {0, 1, 0, 1}},
      {"over the plan's limit", never, S::failed, K::planLimit, {0, 0, 1, 0}, {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TransferRecord r = rec(c.id, 10, c.status);
    r.chunkCount = 3;
    r.doneChunks = 1;
    // Expiry lies ahead so that it cannot be what hides Resume; only the status and failure kind
    // differ in effect.
    r.expiresAt = kNow.addSecs(3600);
    if (c.kind) {
      r.failure = c.kind;
      // The wording is arbitrary and the same for each failure, so the offers must follow from the
      // kind and not from the message.
      r.error = QStringLiteral("Any words at all.");
    }
    const auto v = transferView(r, std::nullopt, "h", kNow);
    EXPECT_EQ((std::array<bool, 4>{v.showResume, v.showSendAgain, v.showRemove, v.showCancel}), c.page);
    const auto row = transferRow(r, std::nullopt, kNow);
    EXPECT_EQ((std::array<bool, 4>{row.resume, row.sendAgain, row.revoke, row.remove}), c.row);
    // A paused row's line is not an error, though it offers the same actions as a lost connection.
    EXPECT_EQ(row.subLineIsError, c.status == S::failed);
  }
}
