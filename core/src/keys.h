#pragma once
// Per-transfer key material and the system's one text encoding of byte strings
// (unpadded base64url).

#include <QByteArray>
#include <QString>

namespace kavro {

// HKDF-SHA256 (RFC 5869, extract then expand) through OpenSSL; length 1 to 8160 bytes.
QByteArray hkdfSha256(const QByteArray& ikm, const QByteArray& salt, const QByteArray& info,
                      int length);

class TransferKeys {
 public:
  // A new master key and transfer id from the secure random generator, and their subkeys.
  static TransferKeys generate();
  // The keys of exactly this master key (32 bytes) and transfer id (16 bytes), and of a
  // password's stretched key (PasswordStretch::stretch, 32 bytes) when the transfer has
  // one: HKDF's input is then key || passwordKey.
  // Throws std::invalid_argument "key must be 32 bytes" / "transferId must be 16 bytes" /
  // "passwordKey must be 32 bytes" (in this order).
  static TransferKeys derive(const QByteArray& key, const QByteArray& transferId,
                             const QByteArray& passwordKey = {});
  // n bytes from OpenSSL's process-wide secure generator.
  static QByteArray randomBytes(int n);
  // URL-safe base64 alphabet, every trailing "=" removed.
  static QString b64u(const QByteArray& bytes);
  // The inverse of b64u. Throws FormatError for anything that is not unpadded base64url
  // (standard alphabet, white space, a length that is 1 mod 4).
  static QByteArray fromB64u(const QString& text);

  const QByteArray& key() const { return _key; }
  const QByteArray& transferId() const { return _transferId; }
  const QByteArray& dataKey() const { return _dataKey; }
  const QByteArray& metaKey() const { return _metaKey; }

  // b64u of transferId: 22 characters; the transfer's id on the server.
  QString idString() const;
  // b64u of key: 43 characters; travels only in the share link's fragment and the keychain.
  QString fragment() const;

 private:
  TransferKeys(QByteArray key, QByteArray transferId, QByteArray dataKey, QByteArray metaKey);
  QByteArray _key, _transferId, _dataKey, _metaKey;
};

}  // namespace kavro
