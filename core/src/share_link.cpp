/*
 * Takes a pasted link apart into page address, transfer id and key, then builds request addresses
 * from that page. parse checks the link's shape first, then the id, then the key, so a text wrong
 * in several ways reports the earliest failure. The address builders append to the page's path, so
 * they need a ShareLink that parse has filled.
 */
#include "share_link.h"

#include "keys.h"
#include "receive_error.h"

#include <QRegularExpression>
#include <QUrlQuery>

namespace kavro {

namespace {

ReceiveError bad(ReceiveError::Kind kind) {
  switch (kind) {
    case ReceiveError::Kind::noKey:
      return ReceiveError(kind,
                          QStringLiteral("This link has no key. Ask the sender for the "
                                         "complete link: the part after \"#k=\" is missing."));
    case ReceiveError::Kind::badKey:
      return ReceiveError(kind, QStringLiteral("The key in this link is damaged or incomplete. "
                                               "Ask the sender for the complete link."));
    default:
      return ReceiveError(kind, QStringLiteral("This is not a KAVROFerrow link: it should look "
                                               "like https://…/t/…#k=…"));
  }
}

}  // namespace

ShareLink ShareLink::parse(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") ||
      url.host().isEmpty() || !url.userInfo().isEmpty())
    throw bad(ReceiveError::Kind::badLink);
  // Only the end of the path is anchored, so a site under a prefix, as in /files/t/ plus an id,
  // also matches. 22 characters carry 132 bits, enough for the 128 bits of a 16-byte id.
  static const QRegularExpression path(QStringLiteral("/t/([A-Za-z0-9_-]{22})/?$"));
  const auto match = path.match(url.path());
  if (!match.hasMatch()) throw bad(ReceiveError::Kind::badLink);

  ShareLink link;
  link.id = match.captured(1);
  try {
    link.transferId = TransferKeys::fromB64u(link.id);
  } catch (const std::exception&) {
  }
  // A decoding that threw left transferId empty, so this one check covers that and a wrong length.
  if (link.transferId.size() != 16) throw bad(ReceiveError::Kind::badLink);

  // The fragment reads like a query ("k=…"), as the receiving page reads it.
  const QString key =
      QUrlQuery(url.fragment(QUrl::FullyEncoded)).queryItemValue(QStringLiteral("k"));
  if (key.isEmpty()) throw bad(ReceiveError::Kind::noKey);
  try {
    link.key = TransferKeys::fromB64u(key);
  } catch (const std::exception&) {
    throw bad(ReceiveError::Kind::badKey);
  }
  if (link.key.size() != 32) throw bad(ReceiveError::Kind::badKey);

  // The key and query must not reach the request addresses. Without the slash removal, a link
  // ending in / would give //manifest.
  link.page = url.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery | QUrl::StripTrailingSlash);
  return link;
}

QUrl ShareLink::manifestUrl() const {
  QUrl url = page;
  url.setPath(page.path() + QStringLiteral("/manifest"));
  return url;
}

QUrl ShareLink::partUrl(qint64 n) const {
  QUrl url = page;
  url.setPath(page.path() + QStringLiteral("/parts/") + QString::number(n));
  return url;
}

QUrl ShareLink::grantsUrl() const {
  QUrl url = page;
  url.setPath(page.path() + QStringLiteral("/grants"));
  return url;
}

// The grant becomes one path segment ahead of /done, so it must contain no slash.
QUrl ShareLink::grantDoneUrl(const QString& grant) const {
  QUrl url = page;
  url.setPath(page.path() + QStringLiteral("/grants/") + grant + QStringLiteral("/done"));
  return url;
}

}  // namespace kavro
