/*
 * Builds the exceptions' texts once, in their constructors, so what() can return a pointer that
 * lives as long as the exception. Each _what is declared after the members toString reads; moved
 * above them, it would be built from unconstructed strings.
 */
#include "errors.h"

namespace kavro {

ApiException::ApiException(int status, QString error, QString message)
    : _status(status), _error(std::move(error)), _message(std::move(message)),
      _what(toString().toStdString()) {}

QString ApiException::toString() const {
  return QStringLiteral("ApiException(%1 %2: %3)").arg(_status).arg(_error, _message);
}

StoreException::StoreException(QString message, std::exception_ptr cause,
                               std::chrono::milliseconds retryAfter)
    : _message(std::move(message)),
      _cause(std::move(cause)),
      _retryAfter(retryAfter),
      _what(toString().toStdString()) {}

QString StoreException::toString() const {
  QString text = QStringLiteral("StoreException: ") + _message;
  // Message "grant: network" with cause "timed out" gives "StoreException: grant: network (timed
  // out)".
  if (_cause) text += QStringLiteral(" (") + errorText(_cause) + QStringLiteral(")");
  return text;
}

TransferFormatException::TransferFormatException(QString message)
    : _message(std::move(message)), _what(toString().toStdString()) {}

QString TransferFormatException::toString() const {
  return QStringLiteral("FormatException: ") + _message;
}

QString errorText(std::exception_ptr error) {
  // Rethrowing a null pointer is undefined, so no error gives an empty text.
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace kavro
