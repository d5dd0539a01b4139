#include "transfer_id.h"

#include <QRegularExpression>

#include <stdexcept>

namespace kavro {

bool isTransferId(const QString& id) {
  // Nothing that could climb out of the data folder ("/", "..") or mean something else
  // to the keychain gets through.
  static const QRegularExpression pattern(
      QStringLiteral("^(?:[A-Za-z0-9_-]{22}|pending-[0-9]{1,20})$"));
  return pattern.match(id).hasMatch();
}

void checkTransferId(const QString& id) {
  if (!isTransferId(id))
    throw std::invalid_argument("\"" + id.left(64).toStdString() +
                                "\" is not a transfer id, so nothing is stored under it.");
}

}  // namespace kavro
