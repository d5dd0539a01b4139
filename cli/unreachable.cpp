/*
 * Turns a failed connection into one sentence for the user, rethrowing the exception to learn its
 * type and peeling StoreExceptions by recursion until a NetworkError or another type decides.
 */
#include "unreachable.h"

#include "errors.h"

namespace kavro::cli {

std::optional<QString> unreachable(std::exception_ptr error, const QUrl& where) {
  QString why;
  try {
    std::rethrow_exception(error);
  } catch (const StoreException& e) {
    // Tested before recursing because std::rethrow_exception must not be given a null pointer.
    if (!e.cause()) return std::nullopt;
    return unreachable(e.cause(), where);
  } catch (const NetworkError& e) {
    if (e.kind() != NetworkError::Kind::Connection) return std::nullopt;
    // The libraries' own words come last: "…: Connection refused".
    why = QString::fromStdString(e.what()).section(QStringLiteral(": "), -1).trimmed();
  } catch (...) {
    return std::nullopt;
  }
  // The sentence adds its own punctuation, so "Connection refused." becomes "connection refused".
  if (why.endsWith(u'.')) why.chop(1);
  if (!why.isEmpty()) why[0] = why[0].toLower();
  const QString origin =
      where.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
  return QStringLiteral("Could not reach %1%2. Is the service running?")
      .arg(origin, why.isEmpty() ? QString() : QStringLiteral(": ") + why);
}

}  // namespace kavro::cli
