/*
 * Uploads one sealed part per call to a presigned URL and returns the ETag the storage answered
 * with. putChunk gets its URL from _url, which serves it from the cache or asks the API for a
 * batch and caches that. Failures that may pass leave as StoreException, the type withRetry
 * repeats on, so the pauses between tries are left to the caller.
 */
#include "s3_store.h"

#include "errors.h"
#include "retry.h"

#include <algorithm>

namespace kavro {

QString _short(const QString& text) {
  // Keeps a long error page out of the exception's message: 5000 characters become 200 and the
  // ellipsis.
  if (text.size() <= 200) return text;
  return text.left(200) + QChar(0x2026);
}

// Members are initialised in the order the class declares them: _fetchedAt calls _clock and _ttl
// reads _created, so both must stay declared after those.
S3UploadStore::S3UploadStore(std::shared_ptr<ApiClient> api, CreatedTransfer created,
                             qint64 count, std::shared_ptr<HttpPut> http, Clock clock)
    : _api(std::move(api)),
      _created(std::move(created)),
      _count(count),
      _http(std::move(http)),
      _clock(std::move(clock)),
      _fetchedAt(_clock()),
      _ttl(_created.partUrlTtlSeconds) {
  for (const auto& [n, url] : _created.parts) _urls.insert(n, url);
}

bool S3UploadStore::_stale() const {
  // With a lifetime of 900 s the cache counts as stale once it is more than 780 s old. A lifetime
  // under 120 s makes it stale at once, so each call fetches.
  return _clock() - _fetchedAt > _ttl - std::chrono::seconds(120);
}

// Coroutine bodies avoid QStringLiteral: GCC 12 rejects its static array there.
QCoro::Task<QString> S3UploadStore::_url(qint64 n, bool force) {
  if (!force && !_stale() && _urls.contains(n)) co_return _urls.value(n);
  if (_stale()) _urls.clear();
  // The range includes both ends: of 1000 parts, n = 1 asks for 1 to 256 and n = 900 for 900 to
  // 1000.
  const qint64 last = std::min(n + 255, _count);
  const PartMap fetched = co_await _api->partUrls(_created.id, _created.ownerToken, n, last);
  for (const auto& [number, url] : fetched) _urls.insert(number, url);
  _fetchedAt = _clock();
  // Looked up only after the await, since other putChunk calls may have changed the hash
  // meanwhile, and the answer may lack n.
  const auto it = _urls.constFind(n);
  if (it == _urls.constEnd())
    throw TypeError(QString::fromUtf8("the part-URL answer has no URL for part %1")
                        .arg(n)
                        .toStdString());
  co_return *it;
}

QCoro::Task<QString> S3UploadStore::putChunk(qint64 i, QByteArray sealed) {
  const qint64 n = i + 1;
  const QString part = QString::fromUtf8("part %1: ").arg(n);
  PutResponse response;
  // Only a 403 leads to the second round, which forces a new URL; a second 403 falls through to
  // the HTTP error below.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // A proxy that lost the service process answering (502, 503, 504) is as passing as a
    // lost connection: the part is tried again, and the next process answers.
    QString url;
    std::exception_ptr unanswered;
    try {
      url = co_await _url(n, /*force=*/attempt == 2);
    } catch (const ApiException& e) {
      if (!proxyLostTheService(e.status())) throw;
      unanswered = std::current_exception();
    }
    if (unanswered) throw StoreException(part + QString::fromUtf8("part URL"), unanswered);
    std::exception_ptr failure;
    try {
      response = co_await _http->put(url, sealed);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) throw StoreException(part + QString::fromUtf8("network"), failure);
    // A refused URL may have expired early or been revoked: fetch a new one, once.
    if (response.status != 403) break;
  }

  if (response.status == 200) {
    const QByteArray etag = response.header("ETag");
    // The upload state records the ETag as proof of the stored part, so a 200 without one counts
    // as a failure.
    if (etag.isEmpty()) throw StoreException(part + QString::fromUtf8("no ETag"));
    co_return QString::fromLatin1(etag);
  }
  // A 503 with "Retry-After: 3" gives 3000 ms, which outweighs withRetry's first pause of 50 ms;
  // with no usable header, zero leaves the policy's own pause in force.
  const auto asked = shortRetryAfter(response.status, response.header("Retry-After"));
  throw StoreException(part + QString::fromUtf8("HTTP %1 ").arg(response.status) +
                           _short(QString::fromUtf8(response.body)),
                       nullptr, asked.value_or(std::chrono::milliseconds(0)))
      .withAnswer(response.status, response.body);
}

}  // namespace kavro
