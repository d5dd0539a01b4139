/*
 * Sends PUTs from coroutines by handing each blocking transfer to a pool thread. put checks the
 * URL, moves the body into a work item and awaits it; _perform then drives libcurl on that thread,
 * with a Transfer on its stack as the state that the read, write and header callbacks share. A
 * curl failure leaves as a NetworkError, while an HTTP error status is an ordinary PutResponse for
 * the caller to judge.
 */
#include "http_put.h"

#include "curl_easy.h"
#include "errors.h"
#include "offload.h"

#include <QUrl>

#include <algorithm>
#include <cstring>

namespace kavro {

namespace {

constexpr qsizetype kMaxBody = 64 * 1024;

struct Transfer {
  explicit Transfer(std::chrono::milliseconds limit) : watch(limit) {}
  CurlWatch watch;
  const QByteArray* body = nullptr;
  qsizetype sent = 0;
  PutResponse response;
};

// libcurl calls this for the next piece of the body, with sent as the position. A 100-byte body
// and a 64-byte buffer give 64, then 36; a further call gives 0, which means the end of the data.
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
  // With 60 KiB kept and 16 KiB arriving, room is 4 KiB; once it is 0 nothing more is stored.
  const qsizetype room = kMaxBody - t->response.body.size();
  if (room > 0) t->response.body.append(data, std::min(n, room));
  return size * count;  // the rest of a long error page is read and dropped
}

// libcurl passes one header line per call, not null-terminated, hence the explicit length. The
// blank line that ends the headers has no colon and is skipped. The split is at the first colon,
// so a value such as "a:b" stays whole.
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

// Codes that point to the URL or the protocol exchange are Protocol; whatever is not listed falls
// to Connection.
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
  // PUTs beyond this count wait in the pool's queue.
  _pool.setMaxThreadCount(threads);
  _pool.setExpiryTimeout(-1);  // threads, and so their connections, stay
}

// Work items hold a bare this, so the pool must be done before the members go.
HttpPut::~HttpPut() { _pool.waitForDone(); }

std::shared_ptr<HttpPut> HttpPut::shared() {
  static const auto instance = std::make_shared<HttpPut>();
  return instance;
}

// Both arguments are taken by value because the coroutine can outlive the call expression;
// references could dangle after the co_await.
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
  CURL* curl = threadCurl();
  Transfer transfer(_noProgressLimit);
  transfer.body = &body;
  setSharedOptions(curl, url, transfer.watch);
  // An empty "Expect:" stops libcurl from waiting for a 100 Continue before large bodies.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  // The known size makes libcurl send Content-Length instead of chunked encoding.
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, writeHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handle outlives this call: drop its pointers to our stack (the error buffer, the
  // transfer) before anything, such as the cleanup at thread exit, can write through them.
  curl_easy_reset(curl);
  // libcurl keeps only a pointer to the list, so it is freed after the transfer and the reset.
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    const std::string host = peerOf(QUrl::fromEncoded(url));
    const std::string detail =
        transfer.watch.errorText[0] ? transfer.watch.errorText : curl_easy_strerror(code);
    if (transfer.watch.stalled || code == CURLE_OPERATION_TIMEDOUT) {
      // Dividing by 1000.0 keeps fractions: 1500 ms reads "1.5 s".
      throw NetworkError(NetworkError::Kind::Timeout,
                         "the storage at " + host + " moved no data for " +
                             QString::number(_noProgressLimit.count() / 1000.0).toStdString() +
                             " s");
    }
    throw NetworkError(kindOf(code), "PUT to " + host + " failed: " + detail);
  }
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace kavro
