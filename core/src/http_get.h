#pragma once
// The HTTP client of the receiver: one GET into memory with libcurl. Blocking: it runs on
// the receiver's own pool threads, each with one reused easy handle (so one kept-alive
// connection per thread), like the part uploads.

#include <QByteArray>
#include <QUrl>

#include <chrono>

namespace kavro {

struct GetResponse {
  int status = 0;
  QByteArray body;  // empty when the body went into the caller's buffer
  qint64 size = 0;  // the body's bytes kept
  bool tooLong = false;  // the body had more than the limit; only the limit is kept
  QByteArray retryAfter;  // the Retry-After header, if any
};

// GET url; redirects are not followed. The body is read up to limit bytes (into one buffer
// reserved for expected bytes). Throws NetworkError when no whole answer arrives: no
// connection, a broken or cut off answer, or no byte moved for noProgressLimit.
GetResponse httpGet(const QUrl& url, qint64 expected, qint64 limit,
                    std::chrono::milliseconds noProgressLimit = std::chrono::seconds(60));

// The same, with the body's first capacity bytes written to into.
GetResponse httpGet(const QUrl& url, char* into, qint64 capacity,
                    std::chrono::milliseconds noProgressLimit = std::chrono::seconds(60));

}  // namespace kavro
