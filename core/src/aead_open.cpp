/*
 * Authenticates and decrypts a sealed buffer through the backend fixed when the opener was built.
 * Both open overloads end in the in-place one, which checks sizes before a library is called.
 */
#include "aead_open.h"

#include "openssl_xchacha.h"

#include <botan/aead.h>
#include <botan/exceptn.h>

#include <algorithm>
#include <stdexcept>

namespace kavro {

namespace {

constexpr qint64 kTag = 16;

const unsigned char* u8(const QByteArray& b) {
  return reinterpret_cast<const unsigned char*>(b.constData());
}

bool openWithBotan(const QByteArray& key, const QByteArray& nonce, const QByteArray& ad,
                   unsigned char* data, qint64 size) {
  // With a 24-byte nonce Botan's ChaCha20Poly1305 is XChaCha20-Poly1305; one object per
  // call, as Botan objects are not thread-safe.
  auto mode = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::DECRYPTION);
  mode->set_key(u8(key), size_t(key.size()));
  mode->set_associated_data(u8(ad), size_t(ad.size()));
  mode->start(u8(nonce), size_t(nonce.size()));
  // With 100 plaintext bytes and a granularity of 64, bulk is 64 and the tail holds 36 bytes plus
  // the 16-byte tag, which finish needs at the end of its input.
  const size_t plain = size_t(size - kTag);
  const size_t bulk = plain - plain % mode->update_granularity();
  if (bulk > 0) mode->process(data, bulk);
  Botan::secure_vector<uint8_t> tail(data + bulk, data + size);
  // process has already overwritten the bulk by now, so a false return leaves changed bytes
  // behind. Other Botan exceptions pass through to the caller.
  try {
    mode->finish(tail);
  } catch (const Botan::Invalid_Authentication_Tag&) {
    return false;
  }
  std::copy(tail.begin(), tail.end(), data + bulk);
  return true;
}

}  // namespace

std::shared_ptr<const AeadOpener> AeadOpener::best() {
  // A function-local static: the choice is made once, and concurrent first calls wait for it.
  static const std::shared_ptr<const AeadOpener> chosen =
      opensslHasChaCha20Poly1305()
          ? std::shared_ptr<const AeadOpener>(new AeadOpener(Backend::openssl))
          : portable();
  return chosen;
}

std::shared_ptr<const AeadOpener> AeadOpener::portable() {
  return std::shared_ptr<const AeadOpener>(new AeadOpener(Backend::botan));
}

bool AeadOpener::open(const QByteArray& key, const QByteArray& nonce,
                      const QByteArray& associatedData, char* sealed, qint64 size) const {
  if (key.size() != 32 || nonce.size() != 24)
    throw std::invalid_argument("XChaCha20-Poly1305 needs a 32-byte key and a 24-byte nonce");
  // Keeps size - kTag from going negative; exactly 16 bytes is a sealed empty plaintext.
  if (size < kTag) return false;
  auto* data = reinterpret_cast<unsigned char*>(sealed);
  return _backend == Backend::openssl ? opensslOpen(key, nonce, associatedData, data, size)
                                      : openWithBotan(key, nonce, associatedData, data, size);
}

std::optional<QByteArray> AeadOpener::open(const QByteArray& key, const QByteArray& nonce,
                                           const QByteArray& sealed,
                                           const QByteArray& associatedData) const {
  // data() detaches this implicitly shared copy, so the caller's sealed bytes stay as they were.
  QByteArray copy(sealed);
  if (!open(key, nonce, associatedData, copy.data(), copy.size())) return std::nullopt;
  copy.truncate(copy.size() - kTag);
  return copy;
}

}  // namespace kavro
