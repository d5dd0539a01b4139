/*
 * Speaks the transfer service's JSON API as coroutines. An API method builds its body and awaits
 * _call, which repeats _send while the service asks for a short wait and lets _json turn the last
 * answer into an object or an ApiException; _created, _parts, _counts and _plan then check the
 * members. _send follows a redirect only within the origin of _base, since requests carry the
 * sign-in and owner tokens, and a share link must pass _allowedLink before a caller gets it.
 * manifestStatus goes around this path: it sends no token and reports just the status.
 */
#include "api_client.h"

#include "errors.h"
#include "json_read.h"
#include "retry.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotimer.h>

#include <stdexcept>

namespace kavro {

namespace {

// deleteLater rather than delete, because the coroutine may be resumed from one of the reply's own
// signals, and Qt forbids deleting a reply inside the slot of its finished signal.
struct ReplyDeleter {
  void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

// The charset a response body is decoded with; Latin-1 also stands for "none or unknown".
enum class Charset { Utf8, Latin1, Ascii };

// The first charset parameter decides, whatever the media type: application/json; charset="UTF-8"
// loses its quotes and gives Utf8. Without one, application/json is read as UTF-8, the encoding
// JSON prescribes, and other types as Latin-1.
Charset charsetOf(const QByteArray& contentType) {
  const QList<QByteArray> fields = contentType.split(';');
  const QByteArray mediaType = fields.value(0).trimmed().toLower();
  for (qsizetype k = 1; k < fields.size(); ++k) {
    const QByteArray field = fields[k].trimmed();
    const qsizetype eq = field.indexOf('=');
    if (eq < 0 || field.left(eq).trimmed().toLower() != "charset") continue;
    QByteArray name = field.mid(eq + 1).trimmed().toLower();
    // A lone quote both starts and ends the name; the size test keeps it from being stripped as if
    // it were a pair.
    if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"'))
      name = name.mid(1, name.size() - 2);
    if (name == "utf-8" || name == "utf8") return Charset::Utf8;
    if (name == "us-ascii" || name == "ascii" || name == "iso646-us" || name == "csascii")
      return Charset::Ascii;
    return Charset::Latin1;  // ISO-8859-1 and its aliases, and any charset we do not know
  }
  return mediaType == "application/json" ? Charset::Utf8 : Charset::Latin1;
}

// The body as text in its charset; nothing when its bytes are malformed for it.
std::optional<QString> decodeBody(const QByteArray& body, Charset charset) {
  switch (charset) {
    case Charset::Utf8: {
      // Stateless makes a sequence cut off at the end of the body an error instead of input held
      // for a next call. Decoding happens in the conversion to QString, so hasError means
      // something only after that line.
      QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      QString text = decoder.decode(body);
      if (decoder.hasError()) return std::nullopt;
      return text;
    }
    case Charset::Ascii:
      // char may be signed, in which case bytes from 0x80 up would be negative and pass the
      // comparison without the cast.
      for (const char c : body)
        if (static_cast<unsigned char>(c) > 0x7f) return std::nullopt;
      return QString::fromLatin1(body);
    case Charset::Latin1:
      return QString::fromLatin1(body);
  }
  return std::nullopt;
}

// "error"/"message" of an error answer: absent (or null) gives the fallback, a value of
// another type is a type error.
QString errorMember(const Json& object, const char* key, const QString& fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  return json::string(object, key, QStringLiteral("error answer"));
}

// host, or host:port when the URL names a port.
QString hostOf(const QUrl& url) {
  return url.host() + (url.port() > 0 ? QStringLiteral(":%1").arg(url.port()) : QString());
}

// Sorts a transport failure into the three kinds callers tell apart. Qt reports an expired
// transfer timeout as a cancelled operation, the same code abort() leaves, so _send must rule out
// its own abort before calling this. limit serves the message only: 1500 ms reads as 1.5 seconds.
NetworkError networkError(const QNetworkReply& reply, std::chrono::milliseconds limit) {
  const QString where = hostOf(reply.url());
  const auto code = reply.error();
  if (code == QNetworkReply::TimeoutError || code == QNetworkReply::OperationCanceledError) {
    return NetworkError(NetworkError::Kind::Timeout,
                        QStringLiteral("the transfer service at %1 sent nothing for %2 seconds")
                            .arg(where)
                            .arg(limit.count() / 1000.0)
                            .toStdString());
  }
  // A range test on Qt's enum, where the protocol errors are numbered together.
  if (code >= QNetworkReply::ProtocolUnknownError && code <= QNetworkReply::ProtocolFailure) {
    return NetworkError(NetworkError::Kind::Protocol,
                        QStringLiteral("the transfer service at %1 gave a broken answer: %2")
                            .arg(where, reply.errorString())
                            .toStdString());
  }
  // Whatever is left counts as a connection failure, name lookup and TLS errors included. The
  // command line's unreachable() shows only what follows the last ": " of this text, so Qt's own
  // words must stay at the end.
  return NetworkError(NetworkError::Kind::Connection,
                      QStringLiteral("no connection to the transfer service at %1: %2")
                          .arg(where, reply.errorString())
                          .toStdString());
}

}  // namespace

ApiClient::ApiClient(QUrl base, std::chrono::milliseconds noProgressLimit)
    : _base(std::move(base)),
      _noProgressLimit(noProgressLimit),
      _http(std::make_unique<QNetworkAccessManager>()) {}

ApiClient::~ApiClient() = default;

// Puts an API path, which starts with a slash, behind the base's own path: a base path of /api/
// and /v1/me give /api/v1/me, without a double slash. Reading the path encoded and setting it in
// TolerantMode keeps escapes such as %2F from being decoded on the way.
QUrl ApiClient::_u(const QString& path) const {
  QUrl url = _base;
  QString basePath = url.path(QUrl::FullyEncoded);
  if (basePath.endsWith(QLatin1Char('/'))) basePath.chop(1);
  url.setPath(basePath + path, QUrl::TolerantMode);
  return url;
}

// Scheme, host and port must all agree, so a step from https to http on one host is another
// origin. Default ports are filled in: https without a port equals https with 443. The encoded
// host compares international names in their ASCII form, and an empty host matches nothing.
bool ApiClient::_sameOrigin(const QUrl& a, const QUrl& b) {
  const auto port = [](const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return url.port(443);
    return url.port(scheme == QLatin1String("http") ? 80 : -1);
  };
  return !a.host().isEmpty() && a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host(QUrl::FullyEncoded).compare(b.host(QUrl::FullyEncoded), Qt::CaseInsensitive) == 0 &&
         port(a) == port(b);
}

// Returns the link's text unchanged or throws OriginError. StrictMode refuses malformed text
// instead of repairing it, so the URL compared here is not a corrected reading of what the service
// sent.
QString ApiClient::_allowedLink(const QString& link) const {
  const QUrl url(link, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  const bool web = url.isValid() && !url.host().isEmpty() &&
                   (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
  if (!web)
    throw OriginError(QStringLiteral("The transfer service answered a share link that is not a "
                                     "web address (%1); it was refused.")
                          .arg(link.left(80))
                          .toStdString());
  // User info can make a link read as the service's host when it is not: refused on any host.
  bool allowed = url.userInfo().isEmpty() && _sameOrigin(url, _base);
  // Each further origin is an alternative to _base, under the same ban on user info.
  for (const QUrl& origin : _linkOrigins)
    allowed = allowed || (url.userInfo().isEmpty() && _sameOrigin(url, origin));
  if (allowed) return link;
  throw OriginError(QStringLiteral("The transfer service answered a share link on another host "
                                   "(%1); it was refused so that the key is not sent there.")
                        .arg(hostOf(url))
                        .toStdString());
}

QNetworkRequest ApiClient::_request(const QString& path,
                                    const std::optional<QString>& owner) const {
  QNetworkRequest request(_u(path));
  // Qt's default policy follows a redirect to any host with every header of the request,
  // the bearer and owner tokens among them; _call decides each one itself.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setRawHeader("Content-Type", "application/json");
  request.setRawHeader("Accept", "application/json");
  if (_token) request.setRawHeader("Authorization", "Bearer " + _token->toUtf8());
  if (owner) request.setRawHeader("X-Owner-Token", owner->toUtf8());
  // Qt restarts this timeout whenever bytes move, so it bounds silence and not the length of the
  // whole exchange. Zero would switch it off.
  request.setTransferTimeout(static_cast<int>(_noProgressLimit.count()));
  return request;
}

// Brings every answer down to a JSON object. Anything else, such as an HTML page, an array or an
// empty body, is wrapped under "bad_response": with status 502 the caller gets an ApiException
// carrying the page's text. Below 400 the wrapped object is returned as well, and it is up to the
// caller's member checks to reject it.
Json ApiClient::_json(int status, const QByteArray& contentType, const QByteArray& body) {
  std::optional<Json> object;
  const std::optional<QString> text = decodeBody(body, charsetOf(contentType));
  if (text) {
    // With exceptions off, a syntax error gives a discarded value, so it takes the same path as a
    // body that is not an object.
    Json parsed = Json::parse(json::utf8(*text), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded() && parsed.is_object()) object = std::move(parsed);
  }
  if (!object) {
    // Malformed bytes still deserve to be shown: replace what cannot be decoded.
    const QString shown = text ? *text : QString::fromUtf8(body);
    object = Json{{"error", "bad_response"}, {"message", json::utf8(shown)}};
  }
  if (status < 400) return std::move(*object);
  throw ApiException(status, errorMember(*object, "error", QStringLiteral("error")),
                     errorMember(*object, "message", QString()));
}

// Keyed by part number: if the service lists a number twice, the later URL replaces the earlier
// one. An empty array gives an empty map.
PartMap ApiClient::_parts(const Json& list) {
  if (!list.is_array())
    throw TypeError(
        QStringLiteral("part URLs must be an array, got %1").arg(json::typeName(&list)).toStdString());
  PartMap parts;
  const QString where = QStringLiteral("part URL");
  for (const Json& entry : list) {
    if (!entry.is_object())
      throw TypeError(QStringLiteral("a part URL entry must be an object, got %1")
                          .arg(json::typeName(&entry))
                          .toStdString());
    const qint64 n = json::integer(entry, "n", where);
    parts[n] = json::string(entry, "url", where);
  }
  return parts;
}

// Coroutine bodies avoid QStringLiteral and braced JSON literals: GCC 12 rejects the
// string-literal arrays they initialise ("array used as initializer"); co_await statements
// hold no temporaries (scripts/check-coawait).
QCoro::Task<Json> ApiClient::_call(Method method, QString path, std::optional<QString> owner,
                                   std::optional<Json> body) {
  // Only an answer can lead to another round. An exception from _send leaves the loop at once, so
  // a request whose answer was lost is not repeated here.
  for (int attempt = 1;; ++attempt) {
    // Passed as lvalues into by-value parameters, so each attempt gets its own copies and the next
    // round still has the originals.
    const Answer answer = co_await _send(method, path, owner, body);
    const auto asked = shortRetryAfter(answer.status, answer.retryAfter);
    // attempt counts from 1, so with three tries the first and second answers may lead to a wait,
    // while the third goes to _json whatever it asks.
    if (!asked || attempt >= kApiCallRetry.tries)
      co_return _json(answer.status, answer.contentType, answer.body);
    // pauseBefore is given the number of the attempt about to start, hence the + 1.
    const std::chrono::milliseconds wait = kApiCallRetry.pauseBefore(attempt + 1, *asked);
    co_await QCoro::sleepFor(wait);
  }
}

// Sends one request and returns status, headers and body without judging the status. The
// parameters are taken by value because the coroutine's frame must own them while it is suspended;
// a reference could outlive the caller's object.
QCoro::Task<ApiClient::Answer> ApiClient::_send(Method method, QString path,
                                                std::optional<QString> owner,
                                                std::optional<Json> body) {
  const QNetworkRequest request = _request(path, owner);
  std::unique_ptr<QNetworkReply, ReplyDeleter> reply;
  switch (method) {
    case Method::Get: reply.reset(_http->get(request)); break;
    case Method::Delete: reply.reset(_http->deleteResource(request)); break;
    case Method::Post:
      reply.reset(_http->post(request, body ? QByteArray::fromStdString(body->dump())
                                            : QByteArray()));
      break;
  }
  // Shared with the slot, which may outlive this frame until the reply is deleted.
  auto refused = std::make_shared<std::optional<QUrl>>();
  QNetworkReply* const raw = reply.get();
  auto decide = [raw, refused, base = _base](const QUrl& to) {
    // A redirect target may be relative; resolved against the reply's current URL it gets the
    // scheme and host that the origin check needs.
    const QUrl target = raw->url().resolved(to);
    if (_sameOrigin(target, base)) {
      emit raw->redirectAllowed();
      return;
    }
    *refused = target;
    raw->abort();  // before Qt sends anything to target
  };
  // Connected before the wait, because under UserVerifiedRedirectPolicy a redirect goes on only
  // once redirectAllowed is emitted. The reply is also the context object, so the connection ends
  // with it, and the slot's copy of _base keeps it independent of the client.
  QObject::connect(raw, &QNetworkReply::redirected, raw, decide);
  co_await raw;

  // Must come before the status and error checks: abort() leaves a cancelled operation, which
  // networkError would report as a timeout.
  if (*refused)
    throw OriginError(QString::fromUtf8("The transfer service redirected a request to another "
                                        "address (%1); KAVROFerrow does not send your sign-in "
                                        "there.")
                          .arg(hostOf(**refused))
                          .toStdString());
  // Any status is the service's answer: Qt reports some error statuses as transport
  // failures (400 as a protocol one, 407 as a proxy's), which must not read as a lost
  // connection.
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Without a status no HTTP answer arrived at all, so only here is Qt's error code sure to
  // describe the transport.
  if (!status.isValid()) throw networkError(*reply, _noProgressLimit);
  const int answered = status.toInt();
  // A successful answer that broke off is no answer.
  if (answered < 400 && reply->error() != QNetworkReply::NoError)
    throw networkError(*reply, _noProgressLimit);
  co_return Answer{answered, reply->rawHeader("Content-Type"), reply->readAll(),
                  reply->rawHeader("Retry-After")};
}

QCoro::Task<CreatedTransfer> ApiClient::createTransfer(Manifest manifest, QString deviceId,
                                                       LinkOptions options, bool onePass) {
  // Optional settings are left out of the body when unset instead of being sent as null. The sizes
  // follow the transfer format: by its formulas a 20,000,000-byte file has 3 parts and 20,000,048
  // sealed bytes, one 16-byte tag per part.
  Json body = Json::object();
  body["chunkSize"] = manifest.chunkSize;
  body["chunkCount"] = manifest.chunkCount;
  body["cipherSize"] = manifest.cipherSize;
  body["manifest"] = manifest.toJson();
  body["deviceId"] = json::utf8(deviceId);
  if (options.expiresIn) body["expiresIn"] = *options.expiresIn;
  if (options.maxDownloads) body["maxDownloads"] = *options.maxDownloads;
  if (onePass) body["onePass"] = true;
  const QString path = QString::fromUtf8("/v1/transfers");
  const Json j = co_await _call(Method::Post, path, std::nullopt, std::move(body));
  CreatedTransfer created = _created(j, manifest.id);
  // Called for its exception alone; the text it returns is the one already in created.link.
  _allowedLink(created.link);
  co_return created;
}

CreatedTransfer ApiClient::_created(const Json& j, const QString& manifestId) {
  const QString where = QStringLiteral("create-transfer answer");
  CreatedTransfer created;
  created.id = json::string(j, "id", where);
  created.uploadId = json::string(j, "uploadId", where);
  created.ownerToken = json::string(j, "ownerToken", where);
  created.plan = json::string(j, "plan", where);
  const QString expiresAt = json::string(j, "expiresAt", where);
  // fromString reports bad text through an invalid QDateTime and does not throw, so validity has
  // to be tested.
  created.expiresAt = QDateTime::fromString(expiresAt, Qt::ISODateWithMs);
  if (!created.expiresAt.isValid())
    throw FormatError(QStringLiteral("create-transfer answer: \"expiresAt\" is not an ISO 8601 "
                                     "date-time: %1")
                          .arg(expiresAt)
                          .toStdString());
  created.link = json::string(j, "link", where);
  created.partUrlTtlSeconds = json::integer(j, "partUrlTtlSeconds", where);
  created.parts = _parts(json::array(j, "parts", where));

  // The id names the resume state and the keychain entries and re-derives the keys on
  // resume; a service that renames the transfer would orphan all three.
  if (created.id != manifestId)
    throw FormatError(QStringLiteral("the transfer service answered transfer id \"%1\" for the "
                                     "transfer \"%2\"; the two must be the same")
                          .arg(created.id, manifestId)
                          .toStdString());
  return created;
}

QCoro::Task<PartMap> ApiClient::partUrls(QString id, QString ownerToken, qint64 from, qint64 to) {
  Json body = Json::object();
  body["from"] = from;
  body["to"] = to;
  const QString path = QString::fromUtf8("/v1/transfers/%1/parts").arg(id);
  const Json j = co_await _call(Method::Post, path, ownerToken, std::move(body));
  co_return _parts(json::array(j, "parts", QString::fromUtf8("part-URL answer")));
}

QCoro::Task<QString> ApiClient::complete(QString id, QString ownerToken, PartMap etags,
                                         std::optional<QByteArray> meta) {
  Json parts = Json::array();
  // Requires the keys to be exactly 1 to count. Finding every number in that range uses up all
  // count entries, so a stray key always shows as a gap: keys 1, 2 and 4 make count 3, and part 3
  // is reported missing before anything is sent.
  const qint64 count = static_cast<qint64>(etags.size());
  for (qint64 n = 1; n <= count; ++n) {
    const auto it = etags.find(n);
    if (it == etags.end())
      throw std::invalid_argument("missing etag for part " + std::to_string(n));
    Json part = Json::object();
    part["n"] = n;
    part["etag"] = json::utf8(it->second);
    parts.push_back(std::move(part));
  }
  Json body = Json::object();
  body["parts"] = std::move(parts);
  // Encoded as text because a JSON string cannot carry arbitrary bytes. Without meta the member is
  // omitted.
  if (meta) body["meta"] = TransferKeys::b64u(*meta).toStdString();
  const QString path = QString::fromUtf8("/v1/transfers/%1/complete").arg(id);
  const Json j = co_await _call(Method::Post, path, ownerToken, std::move(body));
  // This link comes from a new answer, so it is checked again even though createTransfer checked
  // its own.
  co_return _allowedLink(json::string(j, "link", QString::fromUtf8("complete answer")));
}

// The answer's object is dropped, so an empty body is fine here; a status of 400 or more still
// throws from _json.
QCoro::Task<void> ApiClient::revoke(QString id, QString ownerToken) {
  const QString path = QString::fromUtf8("/v1/transfers/%1").arg(id);
  co_await _call(Method::Delete, path, ownerToken, std::nullopt);
}

QCoro::Task<int> ApiClient::manifestStatus(QString link) {
  // Asked as a receiver asks: no sign-in, no owner token, no redirect followed.
  QUrl url(link);
  url.setFragment(QString());
  QString path = url.path();
  // A link path ending in /abc or /abc/ leads to /abc/manifest either way.
  if (path.endsWith(u'/')) path.chop(1);
  url.setPath(path + QString::fromUtf8("/manifest"));
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setTransferTimeout(static_cast<int>(_noProgressLimit.count()));
  std::unique_ptr<QNetworkReply, ReplyDeleter> reply(_http->get(request));
  QNetworkReply* const raw = reply.get();
  co_await raw;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) throw networkError(*reply, _noProgressLimit);
  // Every status is a result here, a 404 or an unfollowed 302 included; an exception means that no
  // HTTP answer came. As _call is not involved, a request to wait is not honoured either.
  co_return status.toInt();
}

QCoro::Task<PlanInfo> ApiClient::me() {
  const QString path = QString::fromUtf8("/v1/me");
  const Json j = co_await _call(Method::Get, path, std::nullopt, std::nullopt);
  co_return _plan(j);
}

QCoro::Task<DownloadCounts> ApiClient::downloads(QString id, QString ownerToken) {
  const QString path = QString::fromUtf8("/v1/transfers/%1/downloads").arg(id);
  const Json j = co_await _call(Method::Get, path, ownerToken, std::nullopt);
  co_return _counts(j);
}

DownloadCounts ApiClient::_counts(const Json& j) {
  const QString where = QStringLiteral("downloads answer");
  // null (or absent) for unlimited; else a whole number.
  const auto optionalCount = [&](const char* key) -> std::optional<qint64> {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return json::integer(j, key, where);
  };
  DownloadCounts counts;
  counts.started = json::integer(j, "started", where);
  counts.completed = json::integer(j, "completed", where);
  counts.maxDownloads = optionalCount("maxDownloads");
  counts.downloadsLeft = optionalCount("downloadsLeft");
  counts.deleted = json::boolean(j, "deleted", where);
  // An absent limit counts as 0 here and so passes the sign test.
  const bool negative = counts.started < 0 || counts.completed < 0 ||
                        counts.maxDownloads.value_or(0) < 0 ||
                        counts.downloadsLeft.value_or(0) < 0;
  // Compared only when both are present: 6 left of 5 is refused, while 3 left with no maximum
  // passes.
  const bool tooManyLeft = counts.maxDownloads && counts.downloadsLeft &&
                           *counts.downloadsLeft > *counts.maxDownloads;
  if (negative || tooManyLeft)
    throw FormatError(QStringLiteral("the transfer service answered impossible download "
                                     "counts: %1")
                          .arg(QString::fromStdString(j.dump()).left(200))
                          .toStdString());
  return counts;
}

PlanInfo ApiClient::_plan(const Json& j) {
  const QString where = QStringLiteral("plan answer");
  PlanInfo plan;
  plan.plan = json::string(j, "plan", where);
  plan.maxBytes = json::integer(j, "maxBytes", where);
  plan.ttl = std::chrono::seconds(json::integer(j, "ttlSeconds", where));
  // These two are read only to check them; the values are not kept in PlanInfo.
  json::integer(j, "maxActive", where);
  json::boolean(j, "signedIn", where);
  // Optional: older services do not send it.
  if (j.contains("features")) {
    for (const Json& feature : json::array(j, "features", where)) {
      // Tested first so that a wrong entry raises this file's TypeError with its context, not the
      // JSON library's own exception from get.
      if (!feature.is_string())
        throw TypeError(QStringLiteral("%1: \"features\" must list texts, got %2")
                            .arg(where, json::typeName(&feature))
                            .toStdString());
      plan.features.append(json::text(feature.get<std::string>()));
    }
  }
  return plan;
}

}  // namespace kavro
