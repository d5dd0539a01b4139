#pragma once
// The public description of a transfer that the server stores, with the private metadata
// (name, size, type, digest, time) sealed inside it under the metadata key.

#include "aead.h"
#include "json.h"
#include "keys.h"
#include "layout.h"
#include "password_key.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace kavro {

struct PrivateMeta {
  QString name;
  qint64 size = 0;
  QString mime;
  QString sha256;  // 64 lower-case hex digits; empty only before a one-pass send has read the file
  qint64 created = 0;  // whole UTC seconds since the epoch

  // {"created","mime","name","sha256","size"} in this order ("sha256" left out when empty)
  Json toJson() const;
};

struct Manifest {
  QString id;  // b64u of the transfer id
  qint64 chunkSize = ChunkLayout::kChunkSize;
  qint64 chunkCount = 0;
  qint64 cipherSize = 0;  // totalSize + 16 * chunkCount
  QByteArray meta;        // sealed PrivateMeta
  // How the password was stretched, when the keys took one (TransferKeys::derive).
  std::optional<PasswordStretch> password;

  // {"v":1,"id","chunkSize","chunkCount","cipherSize","meta"[,"password"]} in this order
  Json toJson() const;

  // keys: derived with the stretched password when password is given.
  static Manifest seal(const TransferKeys& keys, const ChunkLayout& layout,
                       const PrivateMeta& meta, const Aead& aead,
                       std::optional<PasswordStretch> password = std::nullopt);
  // The manifest a one-pass send creates its transfer with, before the file is read: the
  // description without "sha256", under a nonce of its own (no receiver ever gets it; the
  // completion brings seal()'s).
  static Manifest sealWithoutDigest(const TransferKeys& keys, const ChunkLayout& layout,
                                    PrivateMeta meta, const Aead& aead,
                                    std::optional<PasswordStretch> password = std::nullopt);
  // "kavroferrow/v1/meta" || transferId
  static QByteArray _aad(const QByteArray& transferId);
  static Manifest _seal(const TransferKeys& keys, const ChunkLayout& layout,
                        const PrivateMeta& meta, const Aead& aead,
                        std::optional<PasswordStretch> password, qint64 counter);
};

}  // namespace kavro
