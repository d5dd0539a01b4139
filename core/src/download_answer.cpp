/*
 * Translates HTTP answers into the exceptions a download reports. checkAnswer sorts an answer into
 * success, a final refusal worded by refusalOf, or a StoreException that invites another try;
 * lostDuring covers requests that got no answer.
 */
#include "download_answer.h"

#include "retry.h"

#include <nlohmann/json.hpp>

namespace kavro {

using Kind = ReceiveError::Kind;

ReceiveError damagedPart(qint64 n) {
  return ReceiveError(Kind::damaged,
                      QStringLiteral("Part %1 of the file does not open: it was changed on the "
                                     "server or the link is wrong. Nothing was saved.")
                          .arg(n));
}

// The body's error code outranks the status: a 404 carrying "revoked" is reported as revoked, and
// only a 404 without a code known here becomes notFound.
ReceiveError refusalOf(const GetResponse& r) {
  std::string code;
  // A body that is not JSON leaves code empty, so the status alone decides. contains must precede
  // the lookup, because indexing a const object with an absent key is undefined.
  try {
    const auto json = nlohmann::json::parse(r.body.toStdString());
    if (json.is_object() && json.contains("error") && json["error"].is_string())
      code = json["error"];
  } catch (const std::exception&) {
  }
  if (code == "revoked")
    return ReceiveError(Kind::revoked, QStringLiteral("The sender revoked this link. The file "
                                                      "has been deleted from the server."));
  if (code == "expired")
    return ReceiveError(Kind::expired, QStringLiteral("This link has expired. The file has "
                                                      "been deleted from the server."));
  if (code == "downloads_used") return downloadsUsed();
  if (code == "not_ready")
    return ReceiveError(Kind::notReady, QStringLiteral("The sender has not finished uploading "
                                                       "this file yet. Try again in a moment."));
  if (r.status == 404)
    return ReceiveError(Kind::notFound, QStringLiteral("No file was found for this link. Check "
                                                       "that you copied it completely."));
  return ReceiveError(Kind::refused,
                      QStringLiteral("The service refused the download (HTTP %1).").arg(r.status));
}

ReceiveError downloadsUsed() {
  return ReceiveError(Kind::downloadsUsed,
                      QStringLiteral("This link has been downloaded as many times as its sender allowed."));
}

ReceiveError grantExpired() {
  return ReceiveError(Kind::grantExpired,
                      QStringLiteral("This download's permission has run out. Open the link again."));
}

void checkAnswer(const GetResponse& r, const QString& what) {
  // Must precede the test for 200; otherwise a final refusal would leave as a StoreException and
  // be tried again.
  if (downloadAnswerIsFinal(r.status)) throw refusalOf(r);
  // The message quotes at most 200 bytes of the body. Without a short Retry-After the wait is 0,
  // meaning none was asked for.
  if (r.status != 200)
    throw StoreException(QStringLiteral("%1: HTTP %2 %3")
                             .arg(what)
                             .arg(r.status)
                             .arg(QString::fromUtf8(r.body.left(200))),
                         nullptr,
                         shortRetryAfter(r.status, r.retryAfter).value_or(std::chrono::milliseconds(0)));
}

// current_exception is null outside a catch block, and the error would then lose its cause.
StoreException lostDuring(const QString& what) {
  return StoreException(what + QStringLiteral(": network"), std::current_exception());
}

}  // namespace kavro
