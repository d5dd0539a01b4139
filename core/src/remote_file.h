#pragma once
// A transfer as its sealed description tells it: the reader of the manifest a service
// hands out, which is outside input until its sealed part has opened under the link's key.

#include "aead_open.h"
#include "keys.h"
#include "layout.h"
#include "password_key.h"
#include "receive_error.h"
#include "share_link.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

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
  // How its password is stretched, when it has one; keys were then derived with it.
  std::optional<PasswordStretch> password;
  // Whether a download asks the service for a grant: "required" (a limited link: parts come
  // only with one), "counted" (optional, for the sender's counts) or empty (a service
  // without grants). A limited link also says how many downloads it allows and has left.
  QString grant;
  std::optional<qint64> maxDownloads, downloadsLeft;

  qint64 size() const { return layout.totalSize(); }

  // Reads a manifest's JSON and opens its sealed description with the link's key and, for
  // a transfer with a password, passwordKey (PasswordStretch::stretch of passwordOf's).
  // ReceiveError unreadable (not this version's form), altered (the description does not fit
  // the stored file, or names another transfer), wrongKey, passwordNeeded (a password
  // transfer and no passwordKey) or wrongPassword. A passwordKey for a transfer without a
  // password is not used.
  static RemoteFile fromManifest(const ShareLink& link, const QByteArray& manifest,
                                 const AeadOpener& opener, const QByteArray& passwordKey = {});
  // The manifest's password member, if it has one; ReceiveError unreadable when the
  // manifest is not JSON or the member is not this version's form or within its bounds.
  static std::optional<PasswordStretch> passwordOf(const QByteArray& manifest);
  // The refusal of a password that does not open the description.
  static ReceiveError wrongPassword();
  // The refusal of a description this version does not read.
  static ReceiveError unreadable();
  // The manifest's fileUrl, if it names one over HTTP(S); ReceiveError unreadable when the
  // manifest is not JSON.
  static QByteArray fileUrlOf(const QByteArray& manifest);
};

}  // namespace kavro
