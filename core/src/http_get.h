#pragma once
// The HTTP client of the receiver: one GET (or a small JSON POST) into memory with libcurl. Blocking: it runs on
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
  bool tooLong = false;  // the body had more than the limit: reading stopped there
  QByteArray retryAfter;  // the Retry-After header, if any
};

// What one GET may take, so that a service that sends without end, or a byte now and then,
// cannot hold a download for ever.
struct GetLimits {
  std::chrono::milliseconds noProgress{std::chrono::seconds(60)};  // no byte at all
  qint64 minRate = 1024;                       // bytes a second, on average over rateWindow
  std::chrono::seconds rateWindow{30};
  std::chrono::milliseconds deadline{std::chrono::minutes(10)};  // the whole answer
};

// GET url; redirects are not followed. The body is read up to limit bytes (into one buffer
// reserved for expected bytes); reading stops at the limit. Throws NetworkError when no
// whole answer arrives: no connection, a broken or cut off answer, or one slower than
// limits allow.
GetResponse httpGet(const QUrl& url, qint64 expected, qint64 limit, const GetLimits& limits = {});

// The same, with the body's first capacity bytes written to into; header, when given, is
// one more request header line ("Name: value").
GetResponse httpGet(const QUrl& url, char* into, qint64 capacity, const GetLimits& limits = {},
                    const QByteArray& header = {});

// POST of a JSON body to url, the answer read as httpGet's (up to limit bytes).
GetResponse httpPostJson(const QUrl& url, const QByteArray& json, qint64 limit,
                         const GetLimits& limits = {});

// GET of the bytes first…last of url, sent exactly as given (a presigned URL's signature
// covers its encoding), with the body's first capacity bytes written to into.
GetResponse httpGetRange(const QByteArray& url, qint64 first, qint64 last, char* into,
                         qint64 capacity, const GetLimits& limits = {});

}  // namespace kavro
