// What each failure reads as and what it offers next. The sentence is for people; the kind
// decides, so these tables pin both.

#include "failures.h"

#include "errors.h"
#include "panel_client.h"
#include "secure_storage.h"
#include "sender.h"
#include "transfer_rows.h"

#include <gtest/gtest.h>

using namespace kavro;

namespace {

const QString kServerId = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
// Stands for a transfer the service never made. The id counts as well as the kind: a connection
// failure offers Resume under kServerId but only "Send again" under this one.
const QString kPendingId = QStringLiteral("pending-1767400000000000");

// Gives failureOf the exception as a catch block would see it. E has to be the concrete type,
// because make_exception_ptr stores the static type it is given. The flag says whether the service
// had already made the transfer: a refused connection is K::connection when it had and
// K::notCreated when it had not.
template <typename E>
Failure of(E e, bool created = true) {
  return failureOf(std::make_exception_ptr(std::move(e)), created);
}

// Carries the storage's answer twice: in the exception's text, as "part 1: HTTP 403 ..." followed
// by the body, and as a separate status and body through withAnswer. A sentence that copied the
// text would show the protocol words the test forbids.
StoreException refusedPart(int part, int status, const char* body) {
  return StoreException(QStringLiteral("part %1: HTTP %2 %3").arg(part).arg(status).arg(body))
      .withAnswer(status, body);
}

// The error text is a fixed filler, so a result that depends on it would show up. The expiry lies
// an hour ahead because an expired record is offered nothing, which would hide the effect of the
// kind.
TransferRecord failedRecord(const QString& id, std::optional<FailureKind> kind) {
  TransferRecord r;
  r.id = id;
  r.status = TransferStatus::failed;
  r.error = QStringLiteral("whatever it said");
  r.failure = kind;
  r.expiresAt = Timestamp::now().addSecs(3600);
  return r;
}

}  // namespace

TEST(Failures, EachErrorHasItsKindAndASentenceWithoutProtocolText) {
  struct Case {
    Failure failure;
    FailureKind kind;
    QString sentence;
  };
  using K = FailureKind;
  // Each row's failure is worked out while the table is built. A StoreException with a cause is
  // judged by the cause: a network error inside it reads as K::connection, and a 404 from the
  // service as K::uploadGone. Without a cause the storage's status decides, so 403 asks for a new
  // address, 404 means the upload is gone, and 507 or 500 suggests trying again. A 413 from the
  // service stays K::planLimit whether or not the transfer was made.
  const Case cases[] = {
      {of(ApiException(503, "weird", "")), K::refused, "The server refused the request (503)."},
      {of(ApiException(400, "x", "Bad manifest.")), K::refused, "Bad manifest."},
      {of(ApiException(502, "bad_response", "<html><body>Bad Gateway</body></html>")), K::refused,
       "The service gave an answer this program cannot read (502)."},
      {of(ApiException(429, "rate_limited", "slow")), K::refused,
       "Too many requests \u2014 try again in a minute."},
      {of(ApiException(401, "unauthorized", "")), K::refused, "Sign in again in Settings."},
      {of(ApiException(413, "too_large", "")), K::planLimit,
       "This file is larger than your plan allows; send a smaller one."},
      {of(NetworkError(NetworkError::Kind::Timeout, "timed out")), K::connection,
       "No connection. It will continue when you resume."},
      {of(StoreException("part 2: network",
                         std::make_exception_ptr(NetworkError(NetworkError::Kind::Connection, "refused")))),
       K::connection, "No connection. It will continue when you resume."},
      {of(FileError("could not open /x", "Permission denied")), K::fileError,
       "Could not read the file: Permission denied"},
      {of(FileError("Could not create the folder /d: Permission denied.")), K::other,
       "Could not create the folder /d: Permission denied."},
      // The storage's answers: its own words when it gives them, never its JSON or XML.
      {of(refusedPart(1, 403, R"({"error":"SignatureDoesNotMatch","message":"This part URL is not valid."})")),
       K::refused, "The storage service did not accept the upload address of part 1. Resume to ask for a new one."},
      {of(refusedPart(4, 403, "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>")),
       K::refused, "The storage service did not accept the upload address of part 4. Resume to ask for a new one."},
      {of(refusedPart(2, 404, "<Error><Code>NoSuchUpload</Code></Error>")), K::uploadGone,
       "The service no longer has this upload (it expired or was revoked). Send the file again as a new transfer."},
      {of(refusedPart(3, 507, R"({"error":"full","message":"The storage is full"})")), K::refused,
       "The storage service did not take part 3: The storage is full. Resume to try again."},
      {of(refusedPart(3, 500, "<html>oops</html>")), K::refused,
       "The storage service did not take part 3 (it answered 500). Resume to try again."},
      {of(StoreException("part 3: no ETag")), K::refused,
       "The storage service did not take part 3. Resume to try again."},
      {of(StoreException("part 5: part URL", std::make_exception_ptr(ApiException(404, "not_found", "")))),
       K::uploadGone, "The service no longer has this transfer (it expired or was revoked). Send the file again as a new transfer."},
      {of(StateError(Sender::kFileChangedWhileSent)), K::fileChanged, Sender::kFileChangedWhileSent},
      {of(KnownFailure({K::keyGone, failures::noKey()})), K::keyGone, failures::noKey()},
      {of(CancelledException()), K::other, "Stopped before it finished."},
      {of(TransferFormatException("upload state v9")), K::other,
       "The saved upload state of this transfer was written by a newer version (upload state v9) "
       "and cannot be read here."},
      {of(SecureStorageError("The system keychain could not store the entry.")), K::other,
       "The system keychain could not store the entry."},
      {of(OriginError("The transfer service redirected a request to another address.")), K::other,
       "The transfer service redirected a request to another address."},
      {of(FormatError("expiresAt is not a date")), K::other,
       "Something went wrong: expiresAt is not a date"},
      {of(std::runtime_error("disk on fire")), K::other, "Something went wrong: disk on fire"},
      // Before the service made the transfer nothing there can be resumed.
      {of(NetworkError(NetworkError::Kind::Connection, "refused"), false), K::notCreated,
       "No connection, so nothing was sent. Send the file again once you are online."},
      {of(ApiException(409, "too_many_active", ""), false), K::notCreated,
       "Too many of your links are active. Revoke one, or wait for one to expire."},
      {of(ApiException(413, "too_large", ""), false), K::planLimit,
       "This file is larger than your plan allows; send a smaller one."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure.sentence, c.sentence);
    // Kinds are compared by name so that a mismatch prints two words instead of two enum values.
    EXPECT_EQ(failureKindName(c.failure.kind), failureKindName(c.kind)) << c.sentence.toStdString();
    // A brace would come from JSON, an angle bracket from XML or HTML, and "HTTP" from the text
    // refusedPart builds. This also catches a row whose expected sentence was itself written with
    // such text.
    EXPECT_FALSE(c.failure.sentence.contains(u'{') || c.failure.sentence.contains(u'<') ||
                 c.failure.sentence.contains(QStringLiteral("HTTP")))
        << c.failure.sentence.toStdString();
  }
  // The last argument is the plan's limit in bytes, and the sentence names it only when it is
  // given; the 413 rows above have no such part. The cast comes before the shift because 2 << 30
  // does not fit a 32-bit int: 2147483648 bytes read as 2.00 GB.
  EXPECT_EQ(failureOf(std::make_exception_ptr(ApiException(413, "too_large", "")), true,
                      qint64(2) << 30).sentence,
            "This file is larger than your plan allows (up to 2.00 GB per transfer); send a smaller one.");
}

// What a stopped record offers: Resume only where a new attempt can succeed, "Send again"
// where the transfer has ended, and nothing of either for a file the plan cannot take.
TEST(Failures, NextStepsFollowTheKindNotTheSentence) {
  struct Case {
    QString id;
    TransferStatus status;
    // Empty for a record that stopped without a failure, as the paused rows do.
    std::optional<FailureKind> kind;
    // No row expects both resume and sendAgain, and retries goes only with a lost connection on a
    // transfer the service has made.
    bool resume, sendAgain, retries;
  };
  using K = FailureKind;
  using S = TransferStatus;
  // Resume stays on offer where the cause can pass or be put right, such as a missing file. A
  // changed file, a lost key or a vanished upload would fail again on the same transfer, so those
  // rows start a new one. K::planLimit offers neither, since the same file would be refused again.
  const Case cases[] = {
      {kServerId, S::paused, std::nullopt, true, false, false},
      {kServerId, S::failed, K::connection, true, false, true},
      {kServerId, S::failed, K::refused, true, false, false},
      {kServerId, S::failed, K::fileMissing, true, false, false},
      {kServerId, S::failed, K::fileError, true, false, false},
      {kServerId, S::failed, K::other, true, false, false},
      {kServerId, S::failed, K::fileChanged, false, true, false},
      {kServerId, S::failed, K::keyGone, false, true, false},
      {kServerId, S::failed, K::uploadGone, false, true, false},
      {kServerId, S::failed, K::planLimit, false, false, false},
      {kPendingId, S::failed, K::notCreated, false, true, false},
      {kPendingId, S::failed, K::planLimit, false, false, false},
      // A record of the service's never-made transfer saved by an older version as paused
      // or with a resumable kind: still nothing to resume.
      {kPendingId, S::paused, std::nullopt, false, true, false},
      {kPendingId, S::failed, K::connection, false, true, false},
  };
  for (const auto& c : cases) {
    auto r = failedRecord(c.id, c.kind);
    // failedRecord sets the status to failed, so the paused rows need it replaced before the steps
    // are worked out.
    r.status = c.status;
    const NextSteps steps = nextSteps(r);
    const std::string what = (c.id + " " + (c.kind ? failureKindName(*c.kind) : "paused")).toStdString();
    EXPECT_EQ(steps.resume, c.resume) << what;
    EXPECT_EQ(steps.sendAgain, c.sendAgain) << what;
    EXPECT_EQ(steps.retriesByItself, c.retries) << what;
    // resumeHelps answers the same question through another function, and the two have to agree
    // for each row.
    EXPECT_EQ(resumeHelps(r), c.resume) << what;
  }
  // Rewording a sentence changes nothing: the same kinds with another text.
  auto connection = failedRecord(kServerId, K::connection);
  // These words describe a lost key, a kind that offers no Resume. The record's kind is still
  // K::connection, so Resume must remain.
  connection.error = QStringLiteral("Its key is no longer in the keychain.");
  EXPECT_TRUE(nextSteps(connection).resume);
  // Past its expiry nothing is offered.
  connection.expiresAt = Timestamp::now().addSecs(-1);
  // The call is given no time, so the expiry was moved to one second before the real clock. The
  // kind is still one that allowed Resume a moment ago, which leaves the expiry as the only reason
  // for the refusal.
  EXPECT_FALSE(nextSteps(connection).resume);
  EXPECT_FALSE(nextSteps(connection).sendAgain);
}
