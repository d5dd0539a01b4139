#include "transfer_id.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <stdexcept>

namespace kavro {

namespace {
const QString kTemporaryPrefix = QStringLiteral("pending-");
}  // namespace

bool isTransferId(const QString& id) {
  // Nothing that could climb out of the data folder ("/", "..") or mean something else
  // to the keychain gets through.
  static const QRegularExpression server(QStringLiteral("^[A-Za-z0-9_-]{22}$"));
  return server.match(id).hasMatch() || isTemporaryId(id);
}

QString newTemporaryId() {
  // Microseconds, as before; two sends within one still get two ids.
  static qint64 last = 0;
  last = std::max(last + 1, QDateTime::currentMSecsSinceEpoch() * 1000);
  return kTemporaryPrefix + QString::number(last);
}

bool isTemporaryId(const QString& id) {
  static const QRegularExpression digits(QStringLiteral("^[0-9]{1,20}$"));
  return id.startsWith(kTemporaryPrefix) &&
         digits.match(id.mid(kTemporaryPrefix.size())).hasMatch();
}

void checkTransferId(const QString& id) {
  if (!isTransferId(id))
    throw std::invalid_argument("\"" + id.left(64).toStdString() +
                                "\" is not a transfer id, so nothing is stored under it.");
}

}  // namespace kavro
