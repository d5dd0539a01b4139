#pragma once
// A transfer as its sealed description tells it: the reader of the manifest a service
// hands out, which is outside input until its sealed part has opened under the link's key.

#include "aead_open.h"
#include "keys.h"
#include "layout.h"
#include "receive_error.h"
#include "share_link.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace kavro {

struct RemoteFile {
  ShareLink link;
  TransferKeys keys;
  ChunkLayout layout;
  QString name;  // as the sender sealed it: not yet safe to use as a file name
  QString mime;
  QString sha256;  // 64 lower-case hex digits
  qint64 created = 0;
  QDateTime expiresAt;  // invalid when the service did not say
  // Where the service keeps the sealed file in a bucket, a presigned GET it renews on
  // request; part i is the range from i × (8 MiB + 16). Empty: parts come through the service.
  QByteArray fileUrl;

  qint64 size() const { return layout.totalSize(); }

  // Reads a manifest's JSON and opens its sealed description with the link's key.
  // ReceiveError unreadable (not this version's form), altered (the description does not fit
  // the stored file, or names another transfer) or wrongKey.
  static RemoteFile fromManifest(const ShareLink& link, const QByteArray& manifest,
                                 const AeadOpener& opener);
  // The refusal of a description this version does not read.
  static ReceiveError unreadable();
  // The manifest's fileUrl, if it names one over HTTP(S); ReceiveError unreadable when the
  // manifest is not JSON.
  static QByteArray fileUrlOf(const QByteArray& manifest);
};

}  // namespace kavro
