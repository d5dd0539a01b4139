#pragma once
// Opens what an Aead sealed (XChaCha20-Poly1305, IETF): OpenSSL's ChaCha20-Poly1305 behind
// an HChaCha20 key step where OpenSSL has it, else Botan. The receiving side needs this; the
// sending side never opens anything.

#include <QByteArray>

#include <memory>
#include <optional>

namespace kavro {

class AeadOpener {
 public:
  // OpenSSL when its ChaCha20-Poly1305 is there (about three times libsodium's speed on a
  // part), else the portable implementation.
  static std::shared_ptr<const AeadOpener> best();
  static std::shared_ptr<const AeadOpener> portable();

  // Opens sealed (ciphertext || 16-byte tag) in place: on success the first size - 16
  // bytes of sealed are the plaintext and true is returned; false when the tag does not
  // authenticate (sealed is then garbage). Safe from several threads at once.
  bool open(const QByteArray& key, const QByteArray& nonce, const QByteArray& associatedData,
            char* sealed, qint64 size) const;
  // The plaintext, or nothing when it does not authenticate.
  std::optional<QByteArray> open(const QByteArray& key, const QByteArray& nonce,
                                 const QByteArray& sealed, const QByteArray& associatedData) const;

 private:
  enum class Backend { openssl, botan };
  explicit AeadOpener(Backend backend) : _backend(backend) {}
  Backend _backend;
};

}  // namespace kavro
