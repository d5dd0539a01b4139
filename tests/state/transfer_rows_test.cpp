#include "transfer_rows.h"

#include <gtest/gtest.h>

using namespace kavro;

namespace {

const Timestamp kNow = Timestamp::fromIso("2026-12-15T12:00:00.000Z");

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
  EXPECT_EQ(countLine(state, kNow), "1 live \u00b7 1 in progress \u00b7 3 total");

  EXPECT_FALSE(isFinished(record(TransferStatus::ready), kNow));
  EXPECT_FALSE(isFinished(record(TransferStatus::preparing, -10), kNow));
  EXPECT_FALSE(isFinished(record(TransferStatus::paused), kNow));
  EXPECT_TRUE(isFinished(record(TransferStatus::paused, -10), kNow));
  EXPECT_TRUE(isFinished(record(TransferStatus::ready, -10), kNow));
  EXPECT_TRUE(isFinished(record(TransferStatus::revoked), kNow));
}

TEST(TransferRows, StatusWords) {
  using namespace std::chrono;
  const LiveProgress hashing{0, 10, 0, std::nullopt, TransferPhase::hashing};
  const LiveProgress uploading{5, 10, 1.5 * (1 << 20), seconds(123), TransferPhase::uploading};
  EXPECT_EQ(statusWords(record(TransferStatus::preparing), hashing, kNow), "fingerprinting");
  EXPECT_EQ(statusWords(record(TransferStatus::preparing), std::nullopt, kNow), "creating");
  EXPECT_EQ(statusWords(record(TransferStatus::uploading), uploading, kNow),
            "1.50 MB/s \u00b7 2m 3s left");
  // No speed yet, or another program's upload (no live progress here): no dashes.
  EXPECT_EQ(statusWords(record(TransferStatus::uploading), std::nullopt, kNow), "uploading");
  const LiveProgress starting{0, 10, 0, std::nullopt, TransferPhase::uploading};
  EXPECT_EQ(statusWords(record(TransferStatus::uploading), starting, kNow), "uploading");
  EXPECT_EQ(statusWords(record(TransferStatus::paused), std::nullopt, kNow),
            "3/10 parts uploaded");
  EXPECT_EQ(statusWords(record(TransferStatus::ready), std::nullopt, kNow), "expires in 3 days");
  EXPECT_EQ(statusWords(record(TransferStatus::failed), std::nullopt, kNow), "failed");
  auto failed = record(TransferStatus::failed);
  failed.error = "No connection. It will continue when you resume.";
  EXPECT_EQ(statusWords(failed, std::nullopt, kNow), *failed.error);
  // Beside the status name, so never the same word again.
  EXPECT_EQ(statusWords(record(TransferStatus::revoked), std::nullopt, kNow),
            "the link no longer works");
  const auto expired = record(TransferStatus::ready, -10);
  EXPECT_EQ(statusWords(expired, std::nullopt, kNow),
            "the link ended " + rowDate(expired.expiresAt));
}

TEST(TransferRows, DateIsEnglishMonthDayAndTwentyFourHourTime) {
  EXPECT_EQ(rowDate(Timestamp::fromIso("2026-03-05T17:04:00.000")), "Mar 5 17:04");
}
