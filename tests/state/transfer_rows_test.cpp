/*
 * Checks the counts and words shown for transfers against one fixed moment, so that texts such as
 * "expires in 3 days" do not move with the clock. A helper builds records around that moment, and
 * a table runs them through both statusWords and detailWords. The two differ only where an upload
 * has no speed to show or where the link was revoked or has expired.
 */
#include "transfer_rows.h"

#include <gtest/gtest.h>

using namespace kavro;

namespace {

const Timestamp kNow = Timestamp::fromIso("2026-12-15T12:00:00.000Z");

// A negative expiresInSeconds gives a record already past its expiry: -10 means it ended ten
// seconds before kNow.
TransferRecord record(TransferStatus status, qint64 expiresInSeconds = 3 * 86400) {
  TransferRecord r;
  r.id = "id";
  r.status = status;
  r.created = kNow.addSecs(-60);
  r.expiresAt = kNow.addSecs(expiresInSeconds);
  r.doneChunks = 3;
  r.chunkCount = 10;
  return r;
}

}  // namespace

TEST(TransferRows, CountsAndFinishedGroup) {
  TransfersState state;
  EXPECT_EQ(countLine(state, kNow), "Nothing sent yet.");
  state.records = {record(TransferStatus::ready), record(TransferStatus::uploading),
                   record(TransferStatus::revoked)};
  // Ready counts as live and uploading as in progress; the revoked record shows only in the total.
  EXPECT_EQ(countLine(state, kNow), "1 live \u00b7 1 in progress \u00b7 3 total");

  EXPECT_FALSE(isFinished(record(TransferStatus::ready), kNow));
  // Past its expiry but still being prepared, so it is not finished, whereas a paused record of
  // the same age is.
  EXPECT_FALSE(isFinished(record(TransferStatus::preparing, -10), kNow));
  EXPECT_FALSE(isFinished(record(TransferStatus::paused), kNow));
  EXPECT_TRUE(isFinished(record(TransferStatus::paused, -10), kNow));
  EXPECT_TRUE(isFinished(record(TransferStatus::ready, -10), kNow));
  EXPECT_TRUE(isFinished(record(TransferStatus::revoked), kNow));
}

TEST(TransferRows, StatusWords) {
  using namespace std::chrono;
  const LiveProgress hashing{0, 10, 0, std::nullopt, TransferPhase::hashing};
  // The third value is bytes per second and the fourth the time left: 1.5 * 2^20 reads as 1.50
  // MB/s, and 123 seconds as 2m 3s.
  const LiveProgress uploading{5, 10, 1.5 * (1 << 20), seconds(123), TransferPhase::uploading};
  const LiveProgress starting{0, 10, 0, std::nullopt, TransferPhase::uploading};
  // Without an error text both columns show the bare word; with one, the sentence takes its place.
  auto failed = record(TransferStatus::failed);
  failed.error = "No connection. It will continue when you resume.";
  // Saved as ready, with only the time making it expired. The expected date comes from rowDate,
  // whose format the last test pins.
  const auto expired = record(TransferStatus::ready, -10);
  auto downloaded = record(TransferStatus::ready);
  downloaded.maxDownloads = 2;
  downloaded.downloads = DownloadCounts{1, 1, 2, 1, false};
  // The second download reached the limit of 2 and the link was deleted, so the expiry is no
  // longer mentioned although it is still three days off.
  auto usedUp = downloaded;
  usedUp.downloads = DownloadCounts{2, 2, 2, 0, true};
  // The page's words, and the list's (ferrow), which never repeat the status column.
  struct Case {
    TransferRecord record;
    std::optional<LiveProgress> progress;
    QString page;
    QString list;
  };
  const Case cases[] = {
      {record(TransferStatus::preparing), hashing, "fingerprinting", "fingerprinting"},
      {record(TransferStatus::preparing), std::nullopt, "creating", "creating"},
      {record(TransferStatus::uploading), uploading, "1.50 MB/s \u00b7 2m 3s left",
       "1.50 MB/s \u00b7 2m 3s left"},
      // No speed yet, or another program's upload (no live progress here).
      {record(TransferStatus::uploading), std::nullopt, "\u2014 \u00b7 \u2014 left", "uploading"},
      {record(TransferStatus::uploading), starting, "\u2014 \u00b7 \u2014 left", "uploading"},
      {record(TransferStatus::paused), std::nullopt, "3/10 parts uploaded", "3/10 parts uploaded"},
      {record(TransferStatus::ready), std::nullopt, "expires in 3 days", "expires in 3 days"},
      {downloaded, std::nullopt, "expires in 3 days \u00b7 downloaded 1\u00d7 \u00b7 1 download left",
       "expires in 3 days \u00b7 downloaded 1\u00d7 \u00b7 1 download left"},
      {usedUp, std::nullopt, "downloaded 2\u00d7 \u00b7 no downloads left",
       "downloaded 2\u00d7 \u00b7 no downloads left"},
      {record(TransferStatus::failed), std::nullopt, "failed", "failed"},
      {failed, std::nullopt, *failed.error, *failed.error},
      {record(TransferStatus::revoked), std::nullopt, "revoked", "the link no longer works"},
      {expired, std::nullopt, "expired " + rowDate(expired.expiresAt),
       "the link ended " + rowDate(expired.expiresAt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.toStdString());
    EXPECT_EQ(statusWords(c.record, c.progress, kNow), c.page);
    EXPECT_EQ(detailWords(c.record, c.progress, kNow), c.list);
  }
}

TEST(TransferRows, DateIsEnglishMonthDayAndTwentyFourHourTime) {
  // The day loses its leading zero and the hour is not turned into 5:04 PM.
  EXPECT_EQ(rowDate(Timestamp::fromIso("2026-03-05T17:04:00.000")), "Mar 5 17:04");
}
