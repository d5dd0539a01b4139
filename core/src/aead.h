#pragma once
// XChaCha20-Poly1305 (IETF, 24-byte nonce) sealing behind one small role, with providers
// over OpenSSL, libsodium and a portable library that give byte-identical output.

#include <QByteArray>
#include <QString>

#include <memory>

namespace kavro {

class Sodium;

class Aead {
 public:
  virtual ~Aead() = default;
  // Display name of the provider (shown after "XChaCha20-Poly1305 · ").
  virtual QString name() const = 0;
  // ciphertext || 16-byte tag. Throws std::invalid_argument for a key that is not 32 bytes
  // or a nonce that is not 24. Safe to call from several threads at once.
  QByteArray seal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext,
                  const QByteArray& associatedData) const;
  // The same, in place: the plainSize bytes at data become ciphertext || tag, so data must
  // have room for plainSize + 16 bytes. Spares a part's second buffer.
  virtual void sealInPlace(const QByteArray& key, const QByteArray& nonce, char* data,
                           qint64 plainSize, const QByteArray& associatedData) const = 0;
};

class SodiumAead final : public Aead {
 public:
  static std::shared_ptr<SodiumAead> fromSodium(std::shared_ptr<const Sodium> sodium);
  // "libsodium <version> (FFI)"
  QString name() const override;
  void sealInPlace(const QByteArray& key, const QByteArray& nonce, char* data, qint64 plainSize,
                   const QByteArray& associatedData) const override;
  const std::shared_ptr<const Sodium>& sodium() const { return _sodium; }

 private:
  explicit SodiumAead(std::shared_ptr<const Sodium> sodium) : _sodium(std::move(sodium)) {}
  std::shared_ptr<const Sodium> _sodium;
};

class PortableAead final : public Aead {
 public:
  QString name() const override;
  void sealInPlace(const QByteArray& key, const QByteArray& nonce, char* data, qint64 plainSize,
                   const QByteArray& associatedData) const override;
};

// OpenSSL's ChaCha20-Poly1305 under the XChaCha20 key step: where OpenSSL has vector code
// for it, three to four times libsodium's speed on a part, which on a machine of two cores
// is most of what a send costs beyond its one read and hash of the file.
class OpensslAead final : public Aead {
 public:
  // Null when this OpenSSL lacks ChaCha20-Poly1305 (a FIPS-only provider).
  static std::shared_ptr<OpensslAead> create();
  // "OpenSSL <version>"
  QString name() const override;
  void sealInPlace(const QByteArray& key, const QByteArray& nonce, char* data, qint64 plainSize,
                   const QByteArray& associatedData) const override;

 private:
  OpensslAead() = default;
};

using AeadPtr = std::shared_ptr<const Aead>;

}  // namespace kavro
