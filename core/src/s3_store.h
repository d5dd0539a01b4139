#pragma once
// Stores sealed parts with one PUT each to presigned object-storage URLs handed out by the
// transfer API. The URLs are cached by part number, fetched in batches of up to 256 and
// dropped once they are within two minutes of expiring; a URL the storage refuses (403)
// is replaced once per part attempt.

#include "api_client.h"
#include "http_put.h"
#include "upload_store.h"

#include <QHash>

#include <chrono>
#include <functional>
#include <memory>

namespace kavro {

class S3UploadStore final : public UploadStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // count: the number of parts of the file. The cache starts with created.parts.
  S3UploadStore(std::shared_ptr<ApiClient> api, CreatedTransfer created, qint64 count,
                std::shared_ptr<HttpPut> http = HttpPut::shared(),
                Clock clock = &std::chrono::steady_clock::now);

  // Fails with StoreException "part <n>: network" (with the cause), "part <n>: no ETag" or
  // "part <n>: HTTP <status> <body>"; errors of the part-URL request pass as they are,
  // except a proxy's answer for a lost service process (proxyLostTheService), which is
  // "part <n>: part URL" with the ApiException as its cause.
  QCoro::Task<QString> putChunk(qint64 i, QByteArray sealed) override;

  // A presigned URL for part number n (from 1); force fetches even when it is cached.
  QCoro::Task<QString> _url(qint64 n, bool force);
  // Whether the cache is older than its lifetime minus 120 s.
  bool _stale() const;

 private:
  std::shared_ptr<ApiClient> _api;
  CreatedTransfer _created;
  qint64 _count;
  std::shared_ptr<HttpPut> _http;
  Clock _clock;
  QHash<qint64, QString> _urls;
  std::chrono::steady_clock::time_point _fetchedAt;
  std::chrono::seconds _ttl;
};

// text itself up to 200 characters, else its first 200 followed by "…".
QString _short(const QString& text);

}  // namespace kavro
