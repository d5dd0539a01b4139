#pragma once
// A share link as the sender hands it out: <site>/t/<transfer id>#k=<key>. The key lives
// only in the fragment; it is checked here, before any request is made.

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace kavro {

struct ShareLink {
  QUrl page;              // the link without its fragment
  QString id;             // 22 characters of unpadded base64url
  QByteArray transferId;  // its 16 bytes
  QByteArray key;         // the 32-byte master key

  // ReceiveError badLink / noKey / badKey with a sentence, for anything else.
  static ShareLink parse(const QString& text);

  QUrl manifestUrl() const;
  // n counts from 1.
  QUrl partUrl(qint64 n) const;
  // Where download grants are asked for and renewed, and where one's end is reported.
  QUrl grantsUrl() const;
  QUrl grantDoneUrl(const QString& grant) const;
};

}  // namespace kavro
