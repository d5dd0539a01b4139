#pragma once
// The client of the Halcyra account panel: exchanges an e-mail address and password for a
// session (login) and ends a session (logout). Every failure of a panel call becomes a
// PanelException with its kind and a finished sentence for the sign-in sheet.

#include "manifest.h"  // kavro::Json

#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

class QNetworkAccessManager;

namespace kavro {

// The order matters: the sign-in sheet picks its banner icon by it.
enum class PanelError { credentials, deviceLimit, rateLimited, network, server };

class PanelException : public std::exception {
 public:
  PanelException(PanelError kind, QString message)
      : _kind(kind), _message(std::move(message)), _what(_message.toStdString()) {}
  PanelError kind() const { return _kind; }
  // A complete sentence, shown as it is.
  const QString& message() const { return _message; }
  const char* what() const noexcept override { return _what.c_str(); }

 private:
  PanelError _kind;
  QString _message;
  std::string _what;
};

struct PanelSession {
  QString accessToken;  // never empty
  QString email;        // as the panel reports it, else as typed (trimmed)
};

// Lives on the event-loop thread that created it. Calls may overlap; nothing is retried.
class PanelClient {
 public:
  // base: the panel's address without a path. headLimit: how long the status line and
  // headers of an answer may take (the body then has no limit).
  PanelClient(QUrl base, QString version,
              std::chrono::milliseconds headLimit = std::chrono::seconds(20));
  ~PanelClient();
  PanelClient(const PanelClient&) = delete;
  PanelClient& operator=(const PanelClient&) = delete;

  // Throws PanelException; a "user" member that is not an object is a TypeError.
  QCoro::Task<PanelSession> login(QString email, QString password, QString deviceId);
  // Never fails.
  QCoro::Task<void> logout(QString accessToken);

  // POST base + path; the decoded object of a successful answer, or PanelException.
  // Redirects are followed only within the base's origin (scheme, host, port), at most five
  // in a row; one to another origin is refused before anything is sent there (kind server).
  QCoro::Task<Json> _send(QString path, std::optional<QString> bearer = std::nullopt,
                          std::optional<Json> body = std::nullopt);
  // An answer that arrived whole: its decoded object, or PanelException.
  Json _answer(int status, const QByteArray& contentType, const QByteArray& body) const;
  // The session in a login answer; email is the address as typed, trimmed.
  static PanelSession _session(const Json& answer, const QString& email);

 private:
  QUrl _base;
  QString _version;
  std::chrono::milliseconds _headLimit;
  std::unique_ptr<QNetworkAccessManager> _http;
};

}  // namespace kavro
