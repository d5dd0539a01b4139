/*
 * Runs one blocking GET on the calling thread and hands back the answer with its body cut at a
 * limit. Both httpGet overloads fill a Fetch on their stack and pass it to perform, which points
 * libcurl at it; writeBody then collects the body either in the response or in the caller's
 * buffer. An HTTP error status is still an answer, while a failed transfer becomes a NetworkError.
 */
#include "http_get.h"

#include "curl_easy.h"
#include "errors.h"

#include <algorithm>
#include <cstring>

namespace kavro {

namespace {

struct Fetch {
  explicit Fetch(std::chrono::milliseconds limit) : watch(limit) {}
  CurlWatch watch;
  GetResponse response;
  char* into = nullptr;  // null: into response.body
  qint64 limit = 0;
};

// Keeps what still fits and drops the rest. With a limit of 10, 8 bytes kept and 5 arriving, room
// is 2, so 2 are copied and tooLong is set. The full count is returned even then, since libcurl
// fails a transfer whose write callback takes less.
size_t writeBody(char* data, size_t size, size_t count, void* userdata) {
  auto* f = static_cast<Fetch*>(userdata);
  const qint64 n = qint64(size * count);
  const qint64 room = f->limit - f->response.size;
  if (n > room) f->response.tooLong = true;
  const qint64 kept = std::min(n, room);
  if (kept > 0) {
    if (f->into)
      std::memcpy(f->into + f->response.size, data, size_t(kept));
    else
      f->response.body.append(data, qsizetype(kept));
    f->response.size += kept;
  }
  return size * count;
}

GetResponse perform(const QUrl& url, Fetch& fetch) {
  CURL* curl = threadCurl();
  const QByteArray target = url.toEncoded();
  setSharedOptions(curl, target, fetch.watch);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx answer therefore comes back with its own status.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetch);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The header value belongs to the handle, so it is copied before the reset.
  if (curl_header* h = nullptr;
      code == CURLE_OK && curl_easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &h) == CURLHE_OK)
    fetch.response.retryAfter = QByteArray(h->value);
  // Drop the handle's pointers to this stack before anything can write through them.
  curl_easy_reset(curl);
  if (code != CURLE_OK) {
    const std::string where = peerOf(url);
    // A stall seen by the watch counts as a timeout whatever code libcurl returned for it.
    if (fetch.watch.stalled || code == CURLE_OPERATION_TIMEDOUT)
      throw NetworkError(NetworkError::Kind::Timeout,
                         "the service at " + where + " sent no data for " +
                             std::to_string(fetch.watch.limit.count() / 1000) + " s");
    const std::string detail =
        fetch.watch.errorText[0] ? fetch.watch.errorText : curl_easy_strerror(code);
    throw NetworkError(code == CURLE_PARTIAL_FILE || code == CURLE_WEIRD_SERVER_REPLY
                           ? NetworkError::Kind::Protocol
                           : NetworkError::Kind::Connection,
                       "GET from " + where + " failed: " + detail);
  }
  fetch.response.status = int(status);
  return std::move(fetch.response);
}

}  // namespace

GetResponse httpGet(const QUrl& url, qint64 expected, qint64 limit,
                    std::chrono::milliseconds noProgressLimit) {
  Fetch fetch(noProgressLimit);
  fetch.limit = limit;
  fetch.response.body.reserve(qsizetype(std::min(expected, limit)));
  return perform(url, fetch);
}

// into must have room for capacity bytes until this returns; response.body stays empty.
GetResponse httpGet(const QUrl& url, char* into, qint64 capacity,
                    std::chrono::milliseconds noProgressLimit) {
  Fetch fetch(noProgressLimit);
  fetch.into = into;
  fetch.limit = capacity;
  return perform(url, fetch);
}

}  // namespace kavro
