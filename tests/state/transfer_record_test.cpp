/*
 * Pins the saved form of a transfer record: the exact JSON text it writes, how older or damaged
 * records are read, and what the expiry time changes about a record. One sample feeds the tests,
 * which alter the members they are about, either on the record or in its JSON before reading it
 * back. Where the written form matters, whole texts are compared, since member order and the
 * spelling of dates must stay the same. Moments before and after expiry are derived from the
 * sample's own expiresAt, so no result depends on the clock.
 */
#include "transfer_record.h"

#include "errors.h"

#include <gtest/gtest.h>

using namespace kavro;

namespace {

// created is a local time with milliseconds and expiresAt a UTC time with microseconds; both
// spellings must survive writing. 20,000,000 bytes in chunks of 8 MiB (8,388,608) make two full
// chunks and a rest, hence chunkCount 3. The optional members stay unset.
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
  // An unset error is left out, as the text above shows; once set it comes last here, which back()
  // checks by taking the final member.
  EXPECT_EQ(failed.toJson().back(), "No connection. It will continue when you resume.");
}

// The link's options and counts come after every member earlier versions wrote, and only
// when set, so a record without them is written exactly as before.
TEST(TransferRecord, LinkOptionsAndCountsFollowEveryOlderMember) {
  auto r = sample();
  r.interrupted = true;
  r.expiresIn = 3600;
  r.maxDownloads = 5;
  r.password = true;
  // In order: started, completed, maxDownloads, downloadsLeft, deleted. In these numbers what is
  // left follows from the downloads started, 5 - 2 = 3, not from the one completed.
  r.downloads = DownloadCounts{2, 1, 5, 3, false};
  const std::string older = sample().toJson().dump();
  EXPECT_EQ(r.toJson().dump(),
            older.substr(0, older.size() - 1) +
                R"(,"interrupted":true,"expiresIn":3600,"maxDownloads":5,"password":true,)"
                R"("downloads":{"started":2,"completed":1,"maxDownloads":5,"downloadsLeft":3,)"
                R"("deleted":false}})");

  // With no limit, both the limit and the number left are written as null instead of being left
  // out.
  r.downloads = DownloadCounts{4, 4, std::nullopt, std::nullopt, false};
  EXPECT_EQ(r.toJson()["downloads"].dump(),
            R"({"started":4,"completed":4,"maxDownloads":null,"downloadsLeft":null,"deleted":false})");

  // A record written before links had options loads with none chosen and no counts.
  const auto old = TransferRecord::fromJson(Json::parse(older));
  EXPECT_FALSE(old.expiresIn);
  EXPECT_FALSE(old.maxDownloads);
  EXPECT_FALSE(old.password);
  EXPECT_FALSE(old.downloads);
  // Loading and saving again must not add empty members to an old record.
  EXPECT_EQ(old.toJson().dump(), older);
}

TEST(TransferRecord, ALinkDeletedAfterItsLastDownloadIsNoLongerLive) {
  auto r = sample();
  r.status = TransferStatus::ready;
  const Timestamp before = r.expiresAt.addSecs(-1);
  // The single allowed download has started, so none are left, yet the link still counts as live;
  // only the deleted flag set below ends it before its expiry.
  r.downloads = DownloadCounts{1, 0, 1, 0, false};
  EXPECT_TRUE(r.isLive(before));
  r.downloads->deleted = true;
  EXPECT_FALSE(r.isLive(before));
}

TEST(TransferRecord, RoundTripsThroughJson) {
  auto r = sample();
  r.error = "x";
  r.failure = FailureKind::fileMissing;
  r.interrupted = true;
  r.expiresIn = 86400;
  r.maxDownloads = 1;
  r.password = true;
  r.downloads = DownloadCounts{1, 1, 1, 0, true};
  // Goes through text and back, the way a saved file does, instead of handing over the Json value
  // directly.
  const auto back = TransferRecord::fromJson(Json::parse(r.toJson().dump()));
  EXPECT_EQ(back.toJson(), r.toJson());
  // The record has to remember which kind of time each one was, or writing it again would add or
  // lose the Z.
  EXPECT_FALSE(back.created.utc);
  EXPECT_TRUE(back.expiresAt.utc);
}

// Records saved before failures had a kind get theirs from the sentences those versions
// wrote; a kind this version does not know reads as other rather than losing the list.
TEST(TransferRecord, FailureKindOfOlderRecordsComesFromTheirSentence) {
  struct Case {
    const char* id;
    const char* error;
    FailureKind kind;
  };
  // The size-limit sentence carries a pending- id like the two rows above it, yet must read as
  // planLimit, not notCreated. The keychain sentence exists in a short and a long form, and both
  // must give keyGone.
  const Case cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAA", "No connection. It will continue when you resume.", FailureKind::connection},
      {"pending-1767400000000000", "No connection, so nothing was sent. Send the file again once you are online.", FailureKind::notCreated},
      {"pending-1767400000000000", "Too many of your links are active. Revoke one, or wait for one to expire.", FailureKind::notCreated},
      {"pending-1767400000000000", "This file is larger than your plan allows (up to 2.00 GB per transfer); send a smaller one.", FailureKind::planLimit},
      {"AAAAAAAAAAAAAAAAAAAAAA", "Its key is no longer in the keychain.", FailureKind::keyGone},
      {"AAAAAAAAAAAAAAAAAAAAAA", "Its key is no longer in the keychain. Send the file again as a new transfer.", FailureKind::keyGone},
      {"AAAAAAAAAAAAAAAAAAAAAA", "The source file has moved or been deleted.", FailureKind::fileMissing},
      {"AAAAAAAAAAAAAAAAAAAAAA", "The source file has changed since it was sent, so its parts no longer fit together. Send it again as a new transfer.", FailureKind::fileChanged},
      {"AAAAAAAAAAAAAAAAAAAAAA", "The file changed while it was being sent, so the link would not give it back. Send it again as a new transfer once nothing writes to it.", FailureKind::fileChanged},
      {"AAAAAAAAAAAAAAAAAAAAAA", "Could not read the file: Input/output error", FailureKind::fileError},
      {"AAAAAAAAAAAAAAAAAAAAAA", "The storage service did not accept a part (part 1: HTTP 500 x). Resume to try again.", FailureKind::other},
  };
  for (const auto& c : cases) {
    Json json = sample().toJson();
    json["id"] = c.id;
    json["status"] = "failed";
    json["error"] = c.error;
    const auto r = TransferRecord::fromJson(json);
    EXPECT_EQ(r.failure, c.kind) << c.error;
    // Saved with its kind from then on, so the sentence is never read for it again.
    EXPECT_EQ(r.toJson()["failure"], failureKindName(c.kind).toStdString()) << c.error;
  }
  Json json = sample().toJson();
  json["error"] = "No connection. It will continue when you resume.";
  // A saved kind wins over the sentence: the sentence alone would give connection, but the unknown
  // name turns the result into other.
  json["failure"] = "someNewerKind";
  EXPECT_EQ(TransferRecord::fromJson(json).failure, FailureKind::other);
  // An unknown name is tolerated, but a kind that is not text is refused.
  json["failure"] = 3;
  EXPECT_THROW(TransferRecord::fromJson(json), TypeError);
  EXPECT_FALSE(TransferRecord::fromJson(sample().toJson()).failure);
}

TEST(TransferRecord, ReadsOffsetsAsUtcAndDefaultsTheUrlLifetime) {
  Json json = sample().toJson();
  // 10:30 at two hours ahead of UTC is 08:30 UTC, and it is written back with milliseconds and a
  // Z. The URL lifetime falls back to 900 seconds both when its member is gone and when it is
  // null.
  json["expiresAt"] = "2026-12-22T10:30:00+02:00";
  json.erase("partUrlTtlSeconds");
  auto r = TransferRecord::fromJson(json);
  EXPECT_EQ(r.expiresAt.toIso(), "2026-12-22T08:30:00.000Z");
  EXPECT_EQ(r.partUrlTtlSeconds, 900);

  json["partUrlTtlSeconds"] = nullptr;
  EXPECT_EQ(TransferRecord::fromJson(json).partUrlTtlSeconds, 900);
}

// Two refusals are told apart. TypeError means that a member is missing or has the wrong JSON
// type, or that a count is negative; FormatError means text that cannot be understood, such as an
// unknown status or a date like "yesterday".
TEST(TransferRecord, RefusesMissingMistypedAndUnknownMembers) {
  struct Case {
    const char* key;
    Json value;  // null means: remove the key
    bool typeError;
  };
  const Case cases[] = {
      {"status", "archived", false},  {"status", nullptr, true},
      {"size", "12", true},           {"size", 1.5, true},
      {"created", "yesterday", false}, {"name", 7, true},
      {"error", 3, true},             {"partUrlTtlSeconds", "900", true},
      {"interrupted", "yes", true},
      {"expiresIn", 1.5, true},        {"maxDownloads", "2", true},
      {"password", 1, true},           {"downloads", "2", true},
      {"downloads", {{"started", "1"}, {"completed", 0}, {"deleted", false}}, true},
      {"downloads", {{"started", 1}, {"completed", 0}}, true},
      {"downloads", {{"started", -2}, {"completed", 0}, {"deleted", false}}, true},
  };
  for (const auto& c : cases) {
    Json json = sample().toJson();
    // A null in the table stands for a removed key, so a member explicitly set to null is not
    // covered by these rows.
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
  // One second on either side of the expiry; the exact moment itself is not pinned here.
  const Timestamp before = r.expiresAt.addSecs(-1), after = r.expiresAt.addSecs(1);
  EXPECT_TRUE(r.canResume(before));
  EXPECT_FALSE(r.canResume(after));
  EXPECT_EQ(r.effectiveStatus(after), TransferStatus::expired);

  // These three keep their own status past the expiry, while paused above and ready below turn
  // into expired.
  for (auto own : {TransferStatus::revoked, TransferStatus::preparing, TransferStatus::uploading}) {
    r.status = own;
    EXPECT_EQ(r.effectiveStatus(after), own);
  }
  r.status = TransferStatus::ready;
  EXPECT_TRUE(r.isLive(before));
  EXPECT_FALSE(r.isLive(after));
  EXPECT_EQ(r.effectiveStatus(after), TransferStatus::expired);
}
