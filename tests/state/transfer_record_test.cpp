/*
 * Checks how a transfer record is written to JSON and read back, and how its expiry changes what
 * it reports. The tests start from one valid sample and alter the member they are about, so a
 * failure points at that member. Times are passed in, so the results do not depend on the day of
 * the run.
 */
#include "transfer_record.h"

#include "errors.h"

#include <gtest/gtest.h>

using namespace kavro;

namespace {

// Chosen to show losses: one date has no zone and milliseconds, the other has "Z" and
// microseconds, and 600 seconds differs from the 900 used when the member is absent.
TransferRecord sample() {
  TransferRecord r;
  r.id = "AAAAAAAAAAAAAAAAAAAAAA";
  r.name = "Report.pdf";
  r.size = 20'000'000;
  r.path = "/home/ada/Report.pdf";
  r.created = Timestamp::fromIso("2026-12-15T09:30:00.250");
  r.expiresAt = Timestamp::fromIso("2026-12-22T08:30:00.250123Z");
  r.plan = "free";
  r.link = "http://127.0.0.1:8787/t/AAAAAAAAAAAAAAAAAAAAAA";
  r.partUrlTtlSeconds = 600;
  r.status = TransferStatus::paused;
  r.doneChunks = 1;
  r.chunkCount = 3;
  return r;
}

}  // namespace

TEST(TransferRecord, JsonHasEveryMemberInOrderWithExactDateTexts) {
  const Json json = sample().toJson();
  EXPECT_EQ(json.dump(),
            R"({"id":"AAAAAAAAAAAAAAAAAAAAAA","name":"Report.pdf","size":20000000,)"
            R"("path":"/home/ada/Report.pdf","created":"2026-12-15T09:30:00.250",)"
            R"("expiresAt":"2026-12-22T08:30:00.250123Z","plan":"free",)"
            R"("link":"http://127.0.0.1:8787/t/AAAAAAAAAAAAAAAAAAAAAA","partUrlTtlSeconds":600,)"
            R"("status":"paused","doneChunks":1,"chunkCount":3})");

  auto failed = sample();
  failed.error = "No connection. It will continue when you resume.";
  // The error is written last, and the exact text above shows that it is left out when there is
  // none.
  EXPECT_EQ(failed.toJson().back(), "No connection. It will continue when you resume.");
}

TEST(TransferRecord, RoundTripsThroughJson) {
  auto r = sample();
  r.error = "x";
  // Goes through text, as a stored record would, rather than handing the JSON value over directly.
  const auto back = TransferRecord::fromJson(Json::parse(r.toJson().dump()));
  EXPECT_EQ(back.toJson(), r.toJson());
  EXPECT_FALSE(back.created.utc);
  EXPECT_TRUE(back.expiresAt.utc);
}

TEST(TransferRecord, ReadsOffsetsAsUtcAndDefaultsTheUrlLifetime) {
  Json json = sample().toJson();
  json["expiresAt"] = "2026-12-22T10:30:00+02:00";
  json.erase("partUrlTtlSeconds");
  auto r = TransferRecord::fromJson(json);
  // 10:30 at +02:00 is 08:30 UTC, written with milliseconds even when they are zero.
  EXPECT_EQ(r.expiresAt.toIso(), "2026-12-22T08:30:00.000Z");
  EXPECT_EQ(r.partUrlTtlSeconds, 900);

  json["partUrlTtlSeconds"] = nullptr;
  EXPECT_EQ(TransferRecord::fromJson(json).partUrlTtlSeconds, 900);
}

TEST(TransferRecord, RefusesMissingMistypedAndUnknownMembers) {
  struct Case {
    const char* key;
    Json value;  // null means: remove the key
    // True for a missing member or a wrong JSON type, false for a string whose content is not
    // accepted, such as the status "archived".
    bool typeError;
  };
  const Case cases[] = {
      {"status", "archived", false},  {"status", nullptr, true},
      {"size", "12", true},           {"size", 1.5, true},
      {"created", "yesterday", false}, {"name", 7, true},
      {"error", 3, true},             {"partUrlTtlSeconds", "900", true},
  };
  for (const auto& c : cases) {
    // A fresh sample for each row, so that one defect at a time is tested.
    Json json = sample().toJson();
    if (c.value.is_null())
      json.erase(c.key);
    else
      json[c.key] = c.value;
    if (c.typeError)
      EXPECT_THROW(TransferRecord::fromJson(json), TypeError) << c.key;
    else
      EXPECT_THROW(TransferRecord::fromJson(json), FormatError) << c.key;
  }
}

TEST(TransferRecord, ExpiryDecidesResumeAndEffectiveStatus) {
  auto r = sample();
  // One second to either side; the exact moment of expiry is left open.
  const Timestamp before = r.expiresAt.addSecs(-1), after = r.expiresAt.addSecs(1);
  EXPECT_TRUE(r.canResume(before));
  EXPECT_FALSE(r.canResume(after));
  EXPECT_EQ(r.effectiveStatus(after), TransferStatus::expired);

  // These states keep their own name after expiry, while paused and ready turn into expired.
  for (auto own : {TransferStatus::revoked, TransferStatus::preparing, TransferStatus::uploading}) {
    r.status = own;
    EXPECT_EQ(r.effectiveStatus(after), own);
  }
  r.status = TransferStatus::ready;
  EXPECT_TRUE(r.isLive(before));
  EXPECT_FALSE(r.isLive(after));
  EXPECT_EQ(r.effectiveStatus(after), TransferStatus::expired);
}
