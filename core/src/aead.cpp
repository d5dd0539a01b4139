#include "aead.h"

#include "openssl_xchacha.h"
#include "sodium.h"

#include <botan/aead.h>
#include <botan/version.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace kavro {

namespace {

constexpr int kKeyBytes = 32;
constexpr int kNonceBytes = 24;
constexpr int kTagBytes = 16;

// Both providers reject bad sizes the same way, before any library is involved.
void checkSizes(const QByteArray& key, const QByteArray& nonce) {
  if (key.size() != kKeyBytes)
    throw std::invalid_argument("XChaCha20-Poly1305 key must be 32 bytes, got " +
                                std::to_string(key.size()));
  if (nonce.size() != kNonceBytes)
    throw std::invalid_argument("XChaCha20-Poly1305 nonce must be 24 bytes, got " +
                                std::to_string(nonce.size()));
}

const unsigned char* u8(const QByteArray& b) {
  return reinterpret_cast<const unsigned char*>(b.constData());
}

// A copy of the key in libsodium's guarded memory (guard pages, locked, wiped on free),
// read-only while it exists and freed on every path.
class GuardedKey {
 public:
  GuardedKey(const Sodium& s, const QByteArray& key) : _s(s) {
    _p = static_cast<unsigned char*>(_s.malloc(kKeyBytes));
    if (!_p) throw std::bad_alloc();
    std::memcpy(_p, key.constData(), kKeyBytes);
    _s.mprotect_readonly(_p);
  }
  ~GuardedKey() { _s.free(_p); }
  GuardedKey(const GuardedKey&) = delete;
  GuardedKey& operator=(const GuardedKey&) = delete;
  const unsigned char* get() const { return _p; }

 private:
  const Sodium& _s;
  unsigned char* _p = nullptr;
};

}  // namespace

QByteArray Aead::seal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext,
                      const QByteArray& associatedData) const {
  QByteArray out(plaintext.size() + kTagBytes, Qt::Uninitialized);
  if (!plaintext.isEmpty()) std::memcpy(out.data(), plaintext.constData(), size_t(plaintext.size()));
  sealInPlace(key, nonce, out.data(), plaintext.size(), associatedData);
  return out;
}

// ---- libsodium ----------------------------------------------------------------------

std::shared_ptr<SodiumAead> SodiumAead::fromSodium(std::shared_ptr<const Sodium> sodium) {
  if (!sodium) throw std::invalid_argument("SodiumAead needs a loaded libsodium");
  return std::shared_ptr<SodiumAead>(new SodiumAead(std::move(sodium)));
}

QString SodiumAead::name() const {
  return QStringLiteral("libsodium ") + _sodium->versionString() + QStringLiteral(" (FFI)");
}

void SodiumAead::sealInPlace(const QByteArray& key, const QByteArray& nonce, char* data,
                             qint64 plainSize, const QByteArray& associatedData) const {
  checkSizes(key, nonce);
  GuardedKey guarded(*_sodium, key);
  auto* bytes = reinterpret_cast<unsigned char*>(data);
  unsigned long long outLen = 0;
  // libsodium encrypts in place: the ciphertext may start where the message does.
  const int rc = _sodium->aead_xchacha20poly1305_ietf_encrypt(
      bytes, &outLen, bytes, (unsigned long long)plainSize, u8(associatedData),
      (unsigned long long)associatedData.size(), nullptr, u8(nonce), guarded.get());
  if (rc != 0 || outLen != (unsigned long long)(plainSize + kTagBytes))
    throw std::runtime_error("libsodium XChaCha20-Poly1305 encryption failed (code " +
                             std::to_string(rc) + ")");
}

// ---- OpenSSL ---------------------------------------------------------------------

std::shared_ptr<OpensslAead> OpensslAead::create() {
  if (!opensslHasChaCha20Poly1305()) return nullptr;
  return std::shared_ptr<OpensslAead>(new OpensslAead());
}

QString OpensslAead::name() const { return opensslName(); }

void OpensslAead::sealInPlace(const QByteArray& key, const QByteArray& nonce, char* data,
                              qint64 plainSize, const QByteArray& associatedData) const {
  checkSizes(key, nonce);
  opensslSeal(key, nonce, associatedData, reinterpret_cast<unsigned char*>(data), plainSize);
}

// ---- Botan --------------------------------------------------------------------------

QString PortableAead::name() const {
  return QStringLiteral("Botan ") + QString::fromLatin1(Botan::short_version_cstr()) +
         QStringLiteral(" (portable)");
}

void PortableAead::sealInPlace(const QByteArray& key, const QByteArray& nonce, char* data,
                               qint64 plainSize, const QByteArray& associatedData) const {
  checkSizes(key, nonce);
  // A cipher object per call: Botan objects keep per-message state and are not
  // thread-safe. With a 24-byte nonce this mode is XChaCha20-Poly1305.
  auto mode = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::ENCRYPTION);
  mode->set_key(u8(key), size_t(key.size()));
  mode->set_associated_data(u8(associatedData), size_t(associatedData.size()));
  mode->start(u8(nonce), size_t(nonce.size()));

  // Whole granules in place, so an 8 MiB part is not copied through a secure_vector; the
  // short tail and the tag come back from finish().
  const size_t n = size_t(plainSize);
  auto* buf = reinterpret_cast<uint8_t*>(data);
  const size_t bulk = n - n % mode->update_granularity();
  if (bulk > 0) mode->process(buf, bulk);
  Botan::secure_vector<uint8_t> tail(buf + bulk, buf + n);
  mode->finish(tail);
  if (tail.size() != n - bulk + kTagBytes)
    throw std::runtime_error("Botan XChaCha20-Poly1305 returned an unexpected length");
  std::memcpy(buf + bulk, tail.data(), tail.size());
}

}  // namespace kavro
