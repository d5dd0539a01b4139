#pragma once
// A service's permission for one download of a link: asked for when a download starts (which
// counts it), renewed while it runs or when it is resumed, and reported done at the end.
// The parts of a limited link come only with a live grant; it opens nothing by itself.
// Blocking: run on the receiver's pool.

#include "http_get.h"
#include "share_link.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace kavro {

struct DownloadGrant {
  QString token;      // 43 base64url characters
  QByteArray fileUrl;  // the bucket's URL of the sealed file, when the service names one
  std::optional<qint64> downloadsLeft;

  // The X-Download-Grant header line of a part request.
  QByteArray header() const { return "X-Download-Grant: " + token.toLatin1(); }
  // Whether text has a grant's form (so it can go into a path and a header unchanged).
  static bool isToken(const QString& text);

  // A new grant (renew empty: counts one download) or the renewal of renew. ReceiveError
  // downloadsUsed, grantExpired (renew is unknown or ran out) or the link's refusal;
  // StoreException where another try may help.
  static DownloadGrant request(const ShareLink& link, const QString& renew, const GetLimits& limits);
  // Tells the service the download finished; StoreException or ReceiveError if it was not
  // heard.
  static void reportDone(const ShareLink& link, const QString& token, const GetLimits& limits);
};

}  // namespace kavro
