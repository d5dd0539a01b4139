#include "panel_client.h"

#include "errors.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <qcoro/qcoronetworkreply.h>

namespace kavro {

namespace {

const QString noConnection =
    QStringLiteral("Could not reach the Halcyra panel. Check your connection or turn on the VPN.");
const QString protocolFailure = QStringLiteral("Could not reach the Halcyra panel.");
const QString tooSlow = QStringLiteral("The Halcyra panel took too long to answer.");
// More than this many redirects in a row is a loop.
constexpr int maxRedirects = 5;

// Scheme, host and port; the port written out, so "https://h" and "https://h:443" match.
bool sameOrigin(const QUrl& a, const QUrl& b) {
  auto defaultPort = [](const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == u"https" ? 443 : scheme == u"http" ? 80 : -1;
  };
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(defaultPort(a)) == b.port(defaultPort(b));
}

// Qt reports HTTP statuses of 400 and more as reply errors too; these codes are the ones
// that mean no (complete) answer came back at all.
bool isTransportError(QNetworkReply::NetworkError code) {
  return (code >= 1 && code <= 199) || code == QNetworkReply::ProtocolUnknownError ||
         code == QNetworkReply::ProtocolFailure;
}

[[noreturn]] void throwTransportError(const QNetworkReply& reply) {
  switch (reply.error()) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::UnknownProxyError:
      throw PanelException(PanelError::network, noConnection);
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::ProtocolUnknownError:
      throw PanelException(PanelError::network, protocolFailure);
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
      throw PanelException(PanelError::network, tooSlow);
    default:
      // TLS failures, cancellation and the rest are not sorted; they reach the caller as
      // they are, as a plain network error.
      throw NetworkError(NetworkError::Kind::Connection,
                         ("The Halcyra panel at " + reply.url().host() + ": " + reply.errorString())
                             .toStdString());
  }
}

// The body in the charset its content type names; application/json without one is UTF-8,
// anything else Latin-1. Absent when the bytes are not valid in that charset.
std::optional<QString> bodyText(const QByteArray& body, const QByteArray& contentType) {
  const QList<QByteArray> fields = contentType.split(';');
  QByteArray charset;
  for (qsizetype i = 1; i < fields.size(); ++i) {
    const QByteArray field = fields[i].trimmed();
    if (field.toLower().startsWith("charset=")) charset = field.mid(8).trimmed();
  }
  if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
    charset = charset.mid(1, charset.size() - 2);
  if (charset.isEmpty())
    charset = fields.value(0).trimmed().toLower() == "application/json" ? "utf-8" : "iso-8859-1";
  QStringDecoder decoder(charset.constData(), QStringDecoder::Flag::Stateless);
  if (!decoder.isValid()) return std::nullopt;  // a charset nobody knows cannot be read
  QString text = decoder.decode(body);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

QString textOf(const Json& value) {
  return value.is_string() ? QString::fromStdString(value.get<std::string>())
                           : QString::fromStdString(value.dump());
}

// "message", else "error": a text, the texts of an array joined by "; ", or empty.
QString panelMessage(const Json& answer) {
  auto it = answer.find("message");
  if (it == answer.end() || it->is_null()) it = answer.find("error");
  if (it == answer.end() || it->is_null()) return {};
  if (it->is_array()) {
    QStringList parts;
    for (const Json& element : *it) parts << textOf(element);
    return parts.join(QStringLiteral("; "));
  }
  return textOf(*it);
}

}  // namespace

PanelClient::PanelClient(QUrl base, QString version, std::chrono::milliseconds headLimit)
    : _base(std::move(base)),
      _version(std::move(version)),
      _headLimit(headLimit),
      _http(std::make_unique<QNetworkAccessManager>()) {}

PanelClient::~PanelClient() = default;

QCoro::Task<Json> PanelClient::_send(QString path, std::optional<QString> bearer,
                                     std::optional<Json> body) {
  QString base = _base.toString();
  if (base.endsWith(u'/')) base.chop(1);
  QUrl url(base + path);
  QByteArray payload;
  if (body) payload = QByteArray::fromStdString(body->dump());
  bool post = true;

  // Redirects are followed here, not by Qt: each target is checked before anything is sent
  // to it, so a token or a password reaches the configured panel only.
  for (int redirects = 0;; ++redirects) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("User-Agent", ("KAVROFerrow/" + _version).toUtf8());
    if (bearer) request.setRawHeader("Authorization", ("Bearer " + *bearer).toUtf8());
    if (body && post) request.setRawHeader("Content-Type", "application/json");

    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        post ? _http->post(request, payload) : _http->get(request),
        [](QNetworkReply* r) { r->deleteLater(); });
    // The limit covers the status line and headers only; a long body may take its time.
    bool timedOut = false;
    QTimer headTimer;
    headTimer.setSingleShot(true);
    QObject::connect(&headTimer, &QTimer::timeout, reply.get(), [&timedOut, r = reply.get()] {
      timedOut = true;
      r->abort();
    });
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &headTimer, &QTimer::stop);
    headTimer.start(_headLimit);
    co_await reply.get();
    headTimer.stop();

    if (timedOut) throw PanelException(PanelError::network, tooSlow);
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid() || isTransportError(reply->error())) throwTransportError(*reply);
    const int status = statusAttribute.toInt();
    // An error beside a successful status means the body broke on the way (a bad content
    // encoding, say): the exchange failed, not the panel.
    if (status < 400 && reply->error() != QNetworkReply::NoError)
      throw PanelException(PanelError::network, protocolFailure);

    const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (target.isValid()) {
      const QUrl next = url.resolved(target.toUrl());
      if (!sameOrigin(next, _base)) {
        const QString origin = next.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath |
                                             QUrl::RemoveQuery | QUrl::RemoveFragment)
                                   .toDisplayString();
        throw PanelException(PanelError::server,
                             QStringLiteral("The Halcyra panel redirected to another site (%1); "
                                            "nothing was sent there. Try again later.")
                                 .arg(origin));
      }
      if (redirects == maxRedirects) throw PanelException(PanelError::network, protocolFailure);
      // As browsers do: 307 and 308 repeat the request, the others fetch the new address.
      if (status != 307 && status != 308) post = false;
      url = next;
      continue;
    }

    const QByteArray contentType = reply->rawHeader("Content-Type");
    const QByteArray bytes = reply->readAll();
    co_return _answer(status, contentType, bytes);
  }
}

Json PanelClient::_answer(int status, const QByteArray& contentType, const QByteArray& body) const {
  Json answer;
  const auto text = bodyText(body, contentType);
  try {
    if (text) answer = Json::parse(text->toStdString());
  } catch (const Json::exception&) {
  }
  if (!answer.is_object())
    throw PanelException(PanelError::server,
                         QStringLiteral("Unexpected answer from the panel (%1).").arg(status));

  const QString message = panelMessage(answer);
  if (status == 404)
    throw PanelException(PanelError::server,
                         QStringLiteral("Sign-in is not offered at %1: that service has no accounts.")
                             .arg(_base.adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString()));
  if (status == 401)
    throw PanelException(PanelError::credentials, QStringLiteral("Email or password is not right."));
  if (status == 403 || message.contains(QStringLiteral("device limit"), Qt::CaseInsensitive)) {
    throw PanelException(PanelError::deviceLimit,
                         message.isEmpty()
                             ? QStringLiteral("This account has reached its device limit.")
                             : message + QStringLiteral(" Remove one at ") + _base.host() +
                                   QStringLiteral(" and try again."));
  }
  if (status == 429)
    throw PanelException(PanelError::rateLimited,
                         QStringLiteral("Too many attempts. Wait a minute and try again."));
  const auto refusal = answer.find("status");
  const bool refused = refusal != answer.end() && refusal->is_boolean() && !refusal->get<bool>();
  if (status < 400 && !refused) return answer;
  throw PanelException(PanelError::server,
                       message.isEmpty()
                           ? QStringLiteral("The panel refused the request (%1).").arg(status)
                           : message);
}

QCoro::Task<PanelSession> PanelClient::login(QString email, QString password, QString deviceId) {
  const QString trimmed = email.trimmed();
  Json body = Json::object();
  body["email"] = trimmed.toStdString();
  body["password"] = password.toStdString();
  body["device_id"] = deviceId.toStdString();
  body["device_name"] = "KAVROFerrow";
  body["device_type"] = "desktop";
  body["platform"] = "macos";
  const QString path = QStringLiteral("/api/login");
  const std::optional<QString> noBearer;
  const std::optional<Json> payload = std::move(body);
  const Json answer = co_await _send(path, noBearer, payload);

  co_return _session(answer, trimmed);
}

PanelSession PanelClient::_session(const Json& answer, const QString& email) {
  Json user = Json::object();
  if (auto it = answer.find("user"); it != answer.end() && !it->is_null()) {
    if (!it->is_object()) throw TypeError("The panel's \"user\" member is not an object.");
    user = *it;
  }
  const auto token = answer.find("access_token");
  if (token == answer.end() || !token->is_string() || token->get<std::string>().empty())
    throw PanelException(PanelError::server, QStringLiteral("The panel did not return a session."));

  const auto address = user.find("email");
  return PanelSession{QString::fromStdString(token->get<std::string>()),
                      address == user.end() || address->is_null() ? email : textOf(*address)};
}

QCoro::Task<void> PanelClient::logout(QString accessToken) {
  try {
    const QString path = QStringLiteral("/api/logout");
    const std::optional<QString> bearer = accessToken;
    co_await _send(path, bearer);
  } catch (...) {
    // Ending a session is a courtesy to the panel; signing out goes on either way.
  }
}

}  // namespace kavro
