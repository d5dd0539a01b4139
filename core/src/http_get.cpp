/*
 * Runs one blocking HTTP request on the calling thread's curl handle and gathers the answer in
 * memory. Each public function fills a Fetch with its limits and destination and hands it to
 * perform, which sets the options, runs the transfer and turns a libcurl failure into a
 * NetworkError. During the transfer libcurl calls writeBody, which stores the body through the
 * same Fetch. The HTTP status is not judged here: it goes back to the caller with the body.
 */
#include "http_get.h"

#include "curl_easy.h"
#include "errors.h"

#include <algorithm>
#include <cstring>

namespace kavro {

namespace {

struct Fetch {
  // Inside the initializers limits names the parameter, so watch can read it although the member
  // limits is initialized later.
  explicit Fetch(const GetLimits& limits) : watch(limits.noProgress), limits(limits) {}
  CurlWatch watch;
  GetLimits limits;
  GetResponse response;
  char* into = nullptr;  // null: into response.body
  // The most body bytes to keep. When into is set this must not exceed its buffer, as writeBody
  // has no other bound.
  qint64 limit = 0;
};

// With limit 10, 8 bytes held and 5 arriving, room is 2: two bytes are kept, size becomes 10 and
// tooLong is set. A body of exactly limit bytes is not too long.
size_t writeBody(char* data, size_t size, size_t count, void* userdata) {
  auto* f = static_cast<Fetch*>(userdata);
  const qint64 n = qint64(size * count);
  const qint64 room = f->limit - f->response.size;
  const qint64 kept = std::min(n, room);
  if (kept > 0) {
    if (f->into)
      std::memcpy(f->into + f->response.size, data, size_t(kept));
    else
      f->response.body.append(data, qsizetype(kept));
    f->response.size += kept;
  }
  if (n > room) {
    // Nothing past the limit is of use: stop reading rather than drain it.
    f->response.tooLong = true;
    // A count other than the one offered makes libcurl end the transfer with CURLE_WRITE_ERROR,
    // which perform recognizes by tooLong.
    return 0;
  }
  return size * count;
}

// libcurl does not copy the list it is given, so this object must outlive curl_easy_perform. The
// line's text is copied by the append.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const QByteArray& line) {
    if (!line.isEmpty()) list = curl_slist_append(list, line.constData());
  }
};

// A request's extras: a range, a header line, a JSON body to POST.
struct Extras {
  const char* range = nullptr;
  QByteArray header;
  // Borrowed, and not copied by CURLOPT_POSTFIELDS either: the bytes must stay in place until
  // perform returns.
  const QByteArray* post = nullptr;
};

GetResponse perform(const QByteArray& target, const std::string& where, Fetch& fetch,
                    const Extras& extras = {}) {
  CURL* curl = threadCurl();
  setSharedOptions(curl, target, fetch.watch);
  if (extras.range) curl_easy_setopt(curl, CURLOPT_RANGE, extras.range);
  HeaderList headers;
  headers.add(extras.header);
  if (extras.post) {
    headers.add("Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, extras.post->constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(extras.post->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  if (headers.list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetch);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
  // A drip of a byte now and then keeps the watch content; these do not.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, long(fetch.limits.minRate));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(fetch.limits.rateWindow.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(fetch.limits.deadline.count()));

  const auto started = std::chrono::steady_clock::now();
  CURLcode code = curl_easy_perform(curl);
  // Stopping at the limit is a success with a shortened body; any other write error stays a
  // failure.
  if (code == CURLE_WRITE_ERROR && fetch.response.tooLong) code = CURLE_OK;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The header belongs to the handle, so its value is copied before the reset below.
  if (curl_header* h = nullptr;
      code == CURLE_OK && curl_easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &h) == CURLHE_OK)
    fetch.response.retryAfter = QByteArray(h->value);
  // Drop the handle's pointers to this stack before anything can write through them.
  curl_easy_reset(curl);
  if (code != CURLE_OK) {
    const auto seconds = [](auto d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
    };
    // Tested before the code, so a stall is reported as one whatever code libcurl gave.
    if (fetch.watch.stalled)
      throw NetworkError(NetworkError::Kind::Timeout,
                         "the service at " + where + " sent no data for " +
                             seconds(fetch.watch.limit));
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // The rate is judged only after a whole window; libcurl's own clock may run a few
      // milliseconds ahead of this one at the deadline.
      const auto took = std::chrono::steady_clock::now() - started;
      // The rate limit and the deadline share one code, so elapsed time tells them apart. With the
      // default limits, a timeout after 45 s is the rate's, and one after 599.95 s is the
      // deadline's.
      if (took < fetch.limits.rateWindow || took + std::chrono::milliseconds(100) >= fetch.limits.deadline)
        throw NetworkError(NetworkError::Kind::Timeout,
                           "the service at " + where + " did not finish its answer within " +
                               seconds(fetch.limits.deadline));
      throw NetworkError(NetworkError::Kind::Timeout,
                         "the service at " + where + " sent less than " +
                             std::to_string(fetch.limits.minRate) + " bytes a second for " +
                             seconds(fetch.limits.rateWindow));
    }
    const std::string detail =
        fetch.watch.errorText[0] ? fetch.watch.errorText : curl_easy_strerror(code);
    throw NetworkError(code == CURLE_PARTIAL_FILE || code == CURLE_WEIRD_SERVER_REPLY
                           ? NetworkError::Kind::Protocol
                           : NetworkError::Kind::Connection,
                       std::string(extras.post ? "POST to " : "GET from ") + where + " failed: " + detail);
  }
  fetch.response.status = int(status);
  return std::move(fetch.response);
}

}  // namespace

GetResponse httpGet(const QUrl& url, qint64 expected, qint64 limit, const GetLimits& limits) {
  Fetch fetch(limits);
  fetch.limit = limit;
  // Capped by limit, so a large expected size cannot reserve more than may be kept.
  fetch.response.body.reserve(qsizetype(std::min(expected, limit)));
  return perform(url.toEncoded(), peerOf(url), fetch);
}

GetResponse httpGet(const QUrl& url, char* into, qint64 capacity, const GetLimits& limits,
                    const QByteArray& header) {
  Fetch fetch(limits);
  fetch.into = into;
  fetch.limit = capacity;
  return perform(url.toEncoded(), peerOf(url), fetch, {nullptr, header});
}

GetResponse httpPostJson(const QUrl& url, const QByteArray& json, qint64 limit, const GetLimits& limits) {
  Fetch fetch(limits);
  fetch.limit = limit;
  return perform(url.toEncoded(), peerOf(url), fetch, {nullptr, {}, &json});
}

GetResponse httpGetRange(const QByteArray& url, qint64 first, qint64 last, char* into,
                         qint64 capacity, const GetLimits& limits) {
  Fetch fetch(limits);
  fetch.into = into;
  fetch.limit = capacity;
  // Both ends are inclusive: 0 and 99 ask for 100 bytes. A server may ignore the range and answer
  // 200 with the whole body, so only status 206 shows that into starts at first.
  const std::string range = std::to_string(first) + "-" + std::to_string(last);
  return perform(url, peerOf(QUrl::fromEncoded(url)), fetch, {range.c_str()});
}

}  // namespace kavro
