#include "http_put.h"

#include "errors.h"
#include "offload.h"

#include <QUrl>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kavro {

namespace {

constexpr qsizetype kMaxBody = 64 * 1024;

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The easy handle of the current pool thread; reusing it keeps its connection alive.
CURL* threadHandle() {
  struct Handle {
    CURL* curl = curl_easy_init();
    ~Handle() { curl_easy_cleanup(curl); }
  };
  thread_local Handle handle;
  return handle.curl;
}

struct Transfer {
  const QByteArray* body = nullptr;
  qsizetype sent = 0;
  PutResponse response;
  std::chrono::milliseconds limit{0};
  curl_off_t moved = 0;  // bytes sent + received when last seen
  std::chrono::steady_clock::time_point movedAt = std::chrono::steady_clock::now();
  bool stalled = false;
};

// libcurl's own low-speed check averages over a window of several seconds; this aborts
// exactly when no byte has moved for the limit.
int watchProgress(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userdata);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != t->moved) {
    t->moved = dlnow + ulnow;
    t->movedAt = now;
  } else if (now - t->movedAt > t->limit) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

size_t readBody(char* buffer, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = std::min<size_t>(size * count, static_cast<size_t>(t->body->size() - t->sent));
  std::memcpy(buffer, t->body->constData() + t->sent, n);
  t->sent += static_cast<qsizetype>(n);
  return n;
}

size_t writeBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const qsizetype n = static_cast<qsizetype>(size * count);
  const qsizetype room = kMaxBody - t->response.body.size();
  if (room > 0) t->response.body.append(data, std::min(n, room));
  return size * count;  // the rest of a long error page is read and dropped
}

size_t writeHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const QByteArray line = QByteArray(data, static_cast<qsizetype>(size * count)).trimmed();
  if (line.startsWith("HTTP/")) {
    t->response.headers.clear();  // an interim answer (100 Continue) came before
  } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
    t->response.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
  }
  return size * count;
}

NetworkError::Kind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return NetworkError::Kind::Timeout;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_CONTENT_ENCODING: return NetworkError::Kind::Protocol;
    default: return NetworkError::Kind::Connection;
  }
}

}  // namespace

QByteArray PutResponse::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers)
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  return {};
}

HttpPut::HttpPut(int threads, std::chrono::milliseconds noProgressLimit)
    : _noProgressLimit(noProgressLimit) {
  initCurl();
  _pool.setMaxThreadCount(threads);
  _pool.setExpiryTimeout(-1);  // threads, and so their connections, stay
}

HttpPut::~HttpPut() { _pool.waitForDone(); }

std::shared_ptr<HttpPut> HttpPut::shared() {
  static const auto instance = std::make_shared<HttpPut>();
  return instance;
}

QCoro::Task<PutResponse> HttpPut::put(QString url, QByteArray body) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || (parsed.scheme() != QLatin1String("http") &&
                            parsed.scheme() != QLatin1String("https"))) {
    throw NetworkError(NetworkError::Kind::Protocol,
                       "not an http(s) URL: " + url.left(80).toStdString());
  }
  // A named lambda: GCC 12 destroys a lambda temporary inside a co_await expression twice
  // (scripts/check-coawait).
  auto work = [this, target = parsed.toEncoded(), body = std::move(body)] {
    return _perform(target, body);
  };
  PutResponse response = co_await offload(&_pool, std::move(work));
  co_return response;
}

PutResponse HttpPut::_perform(const QByteArray& url, const QByteArray& body) const {
  CURL* curl = threadHandle();
  if (!curl) throw NetworkError(NetworkError::Kind::Connection, "libcurl could not start");
  curl_easy_reset(curl);  // keeps the live connection

  Transfer transfer;
  transfer.body = &body;
  transfer.limit = _noProgressLimit;
  char errorText[CURL_ERROR_SIZE] = {};
  const long limitSeconds =
      std::max<long>(1, static_cast<long>((_noProgressLimit.count() + 999) / 1000));
  // An empty "Expect:" stops libcurl from waiting for a 100 Continue before large bodies.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, url.constData());
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, writeHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watchProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // Also wakes the transfer loop every second, so the watch above runs while idle.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limitSeconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(_noProgressLimit.count()));

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handle outlives this call: drop its pointers to our stack (the error buffer, the
  // transfer) before anything, such as the cleanup at thread exit, can write through them.
  curl_easy_reset(curl);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    const QUrl shown = QUrl::fromEncoded(url);
    const QString host = shown.host() + (shown.port() > 0 ? QStringLiteral(":%1").arg(shown.port())
                                                          : QString());
    const std::string detail = errorText[0] ? errorText : curl_easy_strerror(code);
    if (transfer.stalled || code == CURLE_OPERATION_TIMEDOUT) {
      throw NetworkError(NetworkError::Kind::Timeout,
                         "the storage at " + host.toStdString() + " moved no data for " +
                             QString::number(_noProgressLimit.count() / 1000.0).toStdString() +
                             " s");
    }
    throw NetworkError(kindOf(code), "PUT to " + host.toStdString() + " failed: " + detail);
  }
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace kavro
