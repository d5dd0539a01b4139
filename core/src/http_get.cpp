#include "http_get.h"

#include "errors.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace kavro {

namespace {

CURL* threadHandle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  struct Handle {
    CURL* curl = curl_easy_init();
    ~Handle() { curl_easy_cleanup(curl); }
  };
  thread_local Handle handle;
  return handle.curl;
}

struct Fetch {
  GetResponse response;
  qint64 limit = 0;
  std::chrono::milliseconds stallLimit{0};
  curl_off_t moved = 0;
  std::chrono::steady_clock::time_point movedAt = std::chrono::steady_clock::now();
  bool stalled = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* userdata) {
  auto* f = static_cast<Fetch*>(userdata);
  const qint64 n = qint64(size * count);
  const qint64 room = f->limit - f->response.body.size();
  if (n > room) f->response.tooLong = true;
  if (room > 0) f->response.body.append(data, qsizetype(std::min(n, room)));
  return size * count;
}

int watchProgress(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* f = static_cast<Fetch*>(userdata);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != f->moved) {
    f->moved = dlnow;
    f->movedAt = now;
  } else if (now - f->movedAt > f->stallLimit) {
    f->stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

GetResponse httpGet(const QUrl& url, qint64 expected, qint64 limit,
                    std::chrono::milliseconds noProgressLimit) {
  CURL* curl = threadHandle();
  if (!curl) throw NetworkError(NetworkError::Kind::Connection, "libcurl could not start");
  curl_easy_reset(curl);  // keeps the live connection

  Fetch fetch;
  fetch.limit = limit;
  fetch.stallLimit = noProgressLimit;
  fetch.response.body.reserve(qsizetype(std::min(expected, limit)));
  const QByteArray target = url.toEncoded();
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, target.constData());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetch);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watchProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &fetch);
  // Also wakes the transfer loop every second, so the watch above runs while idle.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   std::max<long>(1, long((noProgressLimit.count() + 999) / 1000)));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(noProgressLimit.count()));

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Drop the handle's pointers to this stack before anything can write through them.
  curl_easy_reset(curl);
  if (code != CURLE_OK) {
    const std::string where = url.host().toStdString() +
                              (url.port() > 0 ? ":" + std::to_string(url.port()) : std::string());
    if (fetch.stalled || code == CURLE_OPERATION_TIMEDOUT)
      throw NetworkError(NetworkError::Kind::Timeout,
                         "the service at " + where + " sent no data for " +
                             std::to_string(noProgressLimit.count() / 1000) + " s");
    const std::string detail = errorText[0] ? errorText : curl_easy_strerror(code);
    throw NetworkError(code == CURLE_PARTIAL_FILE || code == CURLE_WEIRD_SERVER_REPLY
                           ? NetworkError::Kind::Protocol
                           : NetworkError::Kind::Connection,
                       "GET from " + where + " failed: " + detail);
  }
  fetch.response.status = int(status);
  return std::move(fetch.response);
}

}  // namespace kavro
