#pragma once
// The one client of the transfer API: creates a transfer from its manifest, hands out
// presigned part URLs, completes the multipart upload, revokes a transfer and reports the
// caller's plan. Every operation is one request (and the redirects within the service it
// follows); only a busy service's 429 or 503 that asks for a short wait (Retry-After of 10 s
// or less) is asked again after that wait, as often as kApiCallRetry allows (retry.h).
// Nothing is cached.
//
// Errors: an answer of status 400 or more → ApiException, whatever Qt made of it; a missing
// or mistyped member of an answer → TypeError; a date that is not ISO 8601 → FormatError;
// no HTTP answer at all, or a successful one that broke off (connection, protocol, no
// progress within the time limit) → NetworkError; a redirect to another origin, or a share
// link on an origin not allowed → OriginError.
//
// Secrets stay with the service they are meant for: the bearer token and owner tokens go
// only to the base's origin (scheme, host and port). A redirect within it is followed; one
// to any other origin is refused before a request goes there. A share link is accepted
// only on the base's origin or one of the link origins (the product site), since the key
// is appended to it.

#include "download_counts.h"
#include "manifest.h"
#include "part_map.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace kavro {

struct CreatedTransfer {
  QString id;          // the transfer's id on the server (equal to the manifest's id)
  QString uploadId;    // the object storage's multipart upload id
  QString ownerToken;  // authorises part URLs, completion and revocation
  QString plan;        // "free", "plus", …
  QDateTime expiresAt;
  QString link;        // share link without its fragment
  qint64 partUrlTtlSeconds = 0;
  PartMap parts;       // part number (from 1) → presigned URL
};

// What the sender chose for a link beyond what every link has. An absent member sends
// nothing, so the service keeps its default (the plan's life, unlimited downloads) and a
// service without the feature is asked nothing it does not know.
struct LinkOptions {
  std::optional<qint64> expiresIn;  // seconds from now, at most the plan's life
  std::optional<int> maxDownloads;  // 1 to 1000
  friend bool operator==(const LinkOptions&, const LinkOptions&) = default;
};

struct PlanInfo {
  QString plan;
  qint64 maxBytes = 0;
  std::chrono::seconds ttl{0};
  // What the service offers beyond creating and receiving ("expiry", "download-limit",
  // "password", "download-stats", "one-pass", …); a service that names none offers none,
  // and a client offers an option only when its feature is here.
  QStringList features = {};
  bool isPlus() const { return plan == QLatin1String("plus"); }
  bool has(QStringView feature) const { return features.contains(feature); }
};

// Lives on the event-loop thread that created it; operations must be started there, and
// the client must outlive them. Shared (std::shared_ptr) by the engine and every upload
// run's part store. Arguments are taken by value: a task may outlive its caller's values.
class ApiClient {
 public:
  // noProgressLimit: a call that moves no byte for this long fails with
  // NetworkError(Timeout).
  explicit ApiClient(QUrl base,
                     std::chrono::milliseconds noProgressLimit = std::chrono::seconds(60));
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  const QUrl& base() const { return _base; }

  // Origins besides the base's on which share links are accepted (only their scheme, host
  // and port count).
  const QList<QUrl>& linkOrigins() const { return _linkOrigins; }
  void setLinkOrigins(QList<QUrl> origins) { _linkOrigins = std::move(origins); }

  // Bearer token of the signed-in account; read when each request is built.
  const std::optional<QString>& token() const { return _token; }
  void setToken(std::optional<QString> token) { _token = std::move(token); }
  void clearToken() { _token.reset(); }

  // POST /v1/transfers, with the options that are set as the body's last members. Also
  // refuses (FormatError) an answer whose "id" is not the manifest's id: that id names the
  // resume state and the keychain entries; and (OriginError) one whose link is on an
  // origin not allowed. onePass: the manifest's description has no digest yet and the
  // completion brings the final one (only where the service has the "one-pass" feature).
  QCoro::Task<CreatedTransfer> createTransfer(Manifest manifest, QString deviceId,
                                              LinkOptions options = {}, bool onePass = false);
  // POST /v1/transfers/{id}/parts for part numbers from..to (inclusive, from 1).
  QCoro::Task<PartMap> partUrls(QString id, QString ownerToken, qint64 from, qint64 to);
  // POST /v1/transfers/{id}/complete with the ETag of every part number 1..etags.size(),
  // ascending whatever the map's order; returns the share link, checked as createTransfer's.
  // std::invalid_argument "missing etag for part <n>" (nothing sent) when a number has no
  // ETag. meta: the sealed description a one-pass transfer completes with.
  QCoro::Task<QString> complete(QString id, QString ownerToken, PartMap etags,
                                std::optional<QByteArray> meta = std::nullopt);
  // DELETE /v1/transfers/{id}; any successful answer, also an empty one.
  QCoro::Task<void> revoke(QString id, QString ownerToken);
  // The status of GET <link>/manifest, asked with no token at all (410: the link itself says
  // the file is gone). NetworkError when no answer came.
  QCoro::Task<int> manifestStatus(QString link);
  // GET /v1/me
  QCoro::Task<PlanInfo> me();
  // GET /v1/transfers/{id}/downloads: the owner's view of how often the link was used.
  QCoro::Task<DownloadCounts> downloads(QString id, QString ownerToken);

  // base + path, with one trailing "/" of base's path dropped.
  QUrl _u(const QString& path) const;
  // Response → JSON object, or ApiException for a status of 400 or more. A body that is
  // not a JSON object (in its declared charset) becomes
  // {"error":"bad_response","message":<body>}.
  static Json _json(int status, const QByteArray& contentType, const QByteArray& body);
  // JSON list of {"n": integer, "url": string} → map, in array order, later duplicates win.
  static PartMap _parts(const Json& list);
  // The members of a create-transfer answer for the manifest with this id.
  static CreatedTransfer _created(const Json& answer, const QString& manifestId);
  // The members of a /v1/me answer.
  static PlanInfo _plan(const Json& answer);
  // The members of a downloads answer; a count below zero, or more left than allowed, is
  // a FormatError.
  static DownloadCounts _counts(const Json& answer);
  // Same scheme, host and port (a missing port is the scheme's default).
  static bool _sameOrigin(const QUrl& a, const QUrl& b);
  // link, when it is an absolute http(s) URL without user info on the base's origin or a
  // link origin's; else OriginError.
  QString _allowedLink(const QString& link) const;

 private:
  enum class Method { Get, Post, Delete };
  QNetworkRequest _request(const QString& path, const std::optional<QString>& owner) const;
  struct Answer {
    int status = 0;
    QByteArray contentType, body, retryAfter;
  };
  QCoro::Task<Json> _call(Method method, QString path, std::optional<QString> owner,
                          std::optional<Json> body);
  QCoro::Task<Answer> _send(Method method, QString path, std::optional<QString> owner,
                            std::optional<Json> body);

  QUrl _base;
  QList<QUrl> _linkOrigins;
  std::chrono::milliseconds _noProgressLimit;
  std::optional<QString> _token;
  std::unique_ptr<QNetworkAccessManager> _http;
};

}  // namespace kavro
