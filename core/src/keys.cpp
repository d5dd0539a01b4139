/*
 * Derives a transfer's subkeys from its master key and converts key material to and from URL-safe
 * text. generate draws a random key and id and passes them to derive, which checks the sizes and
 * calls hkdfSha256 once for each subkey, with the id as salt. Only the info label differs between
 * those two calls, so the labels are what separates the data key from the metadata key. OpenSSL
 * failures become exceptions whose text comes from opensslError.
 */
#include "keys.h"

#include "errors.h"
#include "transfer_format.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kavro {

namespace {

// Raw data over the literals, so nothing is freed at exit while a pool thread still derives.
QByteArray bytes(std::string_view text) { return QByteArray::fromRawData(text.data(), qsizetype(text.size())); }
const QByteArray kDataInfo = bytes(format::kDataKeyInfo);
const QByteArray kMetaInfo = bytes(format::kMetaKeyInfo);

// Takes the oldest entry of this thread's OpenSSL error queue and drops the rest, so a later
// failure cannot report a stale cause. With an empty queue the result is just what.
std::string opensslError(const char* what) {
  std::string text = what;
  if (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

}  // namespace

QByteArray hkdfSha256(const QByteArray& ikm, const QByteArray& salt, const QByteArray& info,
                      int length) {
  // HKDF numbers its output blocks with a single byte, so SHA-256 can give at most 255 blocks of
  // 32 bytes, 8160 in all.
  if (length <= 0 || length > 255 * 32)
    throw std::invalid_argument("HKDF-SHA256 output length must be 1 to 8160 bytes, got " +
                                std::to_string(length));
  // Fetched per call: EVP_KDF objects are reference counted and cheap, and a per-call
  // context keeps concurrent derivations independent.
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw std::runtime_error(opensslError("OpenSSL has no HKDF"));
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw std::runtime_error(opensslError("HKDF context could not be created"));

  // The parameters below only point at their buffers, so digest and the arguments must live until
  // EVP_KDF_derive returns. The length 0 given for digest makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // An empty salt is RFC 5869's "not provided" (HMAC pads the empty key with zeros).
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.constData()),
                                        size_t(ikm.size())),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.constData()),
                                        size_t(salt.size())),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.constData()),
                                        size_t(info.size())),
      OSSL_PARAM_construct_end()};

  QByteArray out(length, Qt::Uninitialized);
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), size_t(length),
                     params) != 1)
    throw std::runtime_error(opensslError("HKDF-SHA256 failed"));
  return out;
}

TransferKeys::TransferKeys(QByteArray key, QByteArray transferId, QByteArray dataKey,
                           QByteArray metaKey)
    : _key(std::move(key)), _transferId(std::move(transferId)), _dataKey(std::move(dataKey)),
      _metaKey(std::move(metaKey)) {}

TransferKeys TransferKeys::generate() {
  QByteArray key = randomBytes(32);
  QByteArray transferId = randomBytes(16);
  // No password key is passed, so these subkeys depend on the random key and id alone.
  return derive(key, transferId);
}

TransferKeys TransferKeys::derive(const QByteArray& key, const QByteArray& transferId,
                                  const QByteArray& passwordKey) {
  if (key.size() != 32) throw std::invalid_argument("key must be 32 bytes");
  if (transferId.size() != 16) throw std::invalid_argument("transferId must be 16 bytes");
  // Empty means the transfer has no password, so it passes here and ikm is the 32-byte key alone;
  // otherwise ikm is 64 bytes. The fixed sizes keep the border between the two halves unambiguous.
  if (!passwordKey.isEmpty() && passwordKey.size() != format::kPasswordKeySize)
    throw std::invalid_argument("passwordKey must be 32 bytes");
  // Deep copies: the caller's buffers may be reused or wiped after this returns.
  QByteArray keyCopy(key.constData(), key.size());
  QByteArray idCopy(transferId.constData(), transferId.size());
  QByteArray ikm = keyCopy + passwordKey;
  QByteArray dataKey = hkdfSha256(ikm, idCopy, kDataInfo, 32);
  QByteArray metaKey = hkdfSha256(ikm, idCopy, kMetaInfo, 32);
  OPENSSL_cleanse(ikm.data(), size_t(ikm.size()));
  return TransferKeys(std::move(keyCopy), std::move(idCopy), std::move(dataKey),
                      std::move(metaKey));
}

QByteArray TransferKeys::randomBytes(int n) {
  if (n < 0)
    throw std::invalid_argument("byte count must not be negative, got " + std::to_string(n));
  QByteArray out(n, Qt::Uninitialized);
  // The buffer starts uninitialized, so any result but 1 must throw rather than return it. For n =
  // 0 the generator is not called and the result is empty.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1)
    throw std::runtime_error(opensslError("the secure random generator failed"));
  return out;
}

QString TransferKeys::b64u(const QByteArray& bytes) {
  return QString::fromLatin1(
      bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray TransferKeys::fromB64u(const QString& text) {
  // Only the URL-safe alphabet is accepted; anything else (the standard alphabet's "+" and
  // "/", white space, non-ASCII) is a format error rather than silently skipped.
  QByteArray padded = text.toLatin1();
  // The check reads text rather than padded, because toLatin1 may already have replaced characters
  // outside Latin-1.
  for (QChar c : text) {
    const ushort u = c.unicode();
    const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                    u == '-' || u == '_' || u == '=';
    if (!ok)
      throw FormatError("Invalid base64url character '" + QString(c).toStdString() +
                        "' in \"" + text.toStdString() + "\"");
  }
  // Restores the padding b64u leaves out: 43 characters get one "=", 22 get two, 24 get none. A
  // length of 5 would get three, which is never valid base64, so the decoder refuses it.
  padded.append((4 - padded.size() % 4) % 4, '=');
  auto result = QByteArray::fromBase64Encoding(
      padded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!result)
    throw FormatError("Invalid base64url text \"" + text.toStdString() + "\"");
  return *result;
}

QString TransferKeys::idString() const { return b64u(_transferId); }

// This is the master key itself as text: together with the id it yields both subkeys, unless a
// password key was mixed in.
QString TransferKeys::fragment() const { return b64u(_key); }

}  // namespace kavro
