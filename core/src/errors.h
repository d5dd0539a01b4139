#pragma once
// The core's failure types and the cancellation flag shared by a running transfer and its
// owner. The platform-level error types (network, file system, JSON type/format, state) are
// here too: each is thrown in one place and passes through the core unwrapped, so the
// transfers controller can tell them apart when it picks a sentence for the user.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kavro {

// The transfer API answered with an HTTP status of 400 or more.
class ApiException : public std::exception {
 public:
  ApiException(int status, QString error, QString message);
  int status() const { return _status; }
  const QString& error() const { return _error; }
  const QString& message() const { return _message; }
  // "ApiException(<status> <error>: <message>)"
  QString toString() const;
  const char* what() const noexcept override { return _what.c_str(); }

 private:
  int _status;
  QString _error;
  QString _message;
  std::string _what;
};

// One part was not stored on the object storage, or not fetched from it; the only failure
// the retry of parts and descriptions repeats (retry.h).
class StoreException : public std::exception {
 public:
  explicit StoreException(QString message, std::exception_ptr cause = nullptr,
                          std::chrono::milliseconds retryAfter = {});
  const QString& message() const { return _message; }
  std::exception_ptr cause() const { return _cause; }
  // How long the storage asked to be left alone before the next try (Retry-After); 0: not asked.
  std::chrono::milliseconds retryAfter() const { return _retryAfter; }
  // The storage's answer when it refused the part: its HTTP status (0: no answer) and body,
  // whole, so a front end can read the storage's own words from it.
  StoreException& withAnswer(int status, QByteArray body) {
    _status = status;
    _body = std::move(body);
    return *this;
  }
  int status() const { return _status; }
  const QByteArray& body() const { return _body; }
  // "StoreException: <message>" and, with a cause, " (<cause text>)"
  QString toString() const;
  const char* what() const noexcept override { return _what.c_str(); }

 private:
  QString _message;
  std::exception_ptr _cause;
  std::chrono::milliseconds _retryAfter;
  int _status = 0;
  QByteArray _body;
  std::string _what;
};

// Stored transfer data of a form this version does not read.
class TransferFormatException : public std::exception {
 public:
  explicit TransferFormatException(QString message);
  const QString& message() const { return _message; }
  // "FormatException: <message>"
  QString toString() const;
  const char* what() const noexcept override { return _what.c_str(); }

 private:
  QString _message;
  std::string _what;
};

// An operation stopped because its CancelToken was cancelled.
class CancelledException : public std::exception {
 public:
  QString toString() const { return QStringLiteral("CancelledException"); }
  const char* what() const noexcept override { return "CancelledException"; }
};

// Set once by the owner of an operation, polled by the operation at its check points.
// Never reset; a resumed operation gets a new token.
class CancelToken {
 public:
  void cancel() { _cancelled.store(true, std::memory_order_relaxed); }
  bool isCancelled() const { return _cancelled.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> _cancelled{false};
};
using CancelTokenPtr = std::shared_ptr<CancelToken>;

// ---- platform errors ----------------------------------------------------------------

// A request that did not get an HTTP answer: no connection, a broken protocol exchange,
// or no progress within the time limit.
class NetworkError : public std::runtime_error {
 public:
  enum class Kind { Connection, Protocol, Timeout };
  NetworkError(Kind kind, const std::string& message) : std::runtime_error(message), _kind(kind) {}
  Kind kind() const { return _kind; }

 private:
  Kind _kind;
};

// A file could not be opened, read, written, renamed or removed. what() is a whole sentence
// naming the file; osMessage() the operating system's own words, when there are any
// ("No such file or directory"), which the user is shown.
class FileError : public std::runtime_error {
 public:
  explicit FileError(const std::string& message, std::string osMessage = {})
      : std::runtime_error(message), _osMessage(std::move(osMessage)) {}
  const std::string& osMessage() const { return _osMessage; }

 private:
  std::string _osMessage;
};

// A JSON value is missing or of the wrong type.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text that is not of the expected form (base64url, JSON, a date, a number).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation found the world in a state it cannot continue from
// (for example a file that became shorter than when it was measured).
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The transfer service pointed the client at another origin than the configured ones: a
// redirect to another host, or a share link on one. Refused so that no sign-in, owner token
// or key goes there; what() is a whole sentence naming the host.
class OriginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Invalid arguments are std::invalid_argument; index ranges are std::out_of_range.

// The text form of any exception: our own types' toString, else what().
QString errorText(std::exception_ptr error);

// Whether error holds an E (or a type derived from it).
template <typename E>
bool holds(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kavro
