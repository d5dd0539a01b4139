/*
 * Decrypts and checks XChaCha20-Poly1305 data, working in the caller's buffer. The public open
 * checks the sizes and hands over to OpenSSL or Botan, as fixed when the opener was made. OpenSSL
 * needs a subkey and a shorter nonce derived here first, while Botan takes the 24-byte nonce
 * directly. Both report a wrong tag as false and throw when the library cannot do its work.
 */
#include "aead_open.h"

#include <botan/aead.h>
#include <botan/exceptn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace kavro {

namespace {

constexpr qint64 kTag = 16;

const unsigned char* u8(const QByteArray& b) {
  return reinterpret_cast<const unsigned char*>(b.constData());
}

std::uint32_t load32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// Lowest byte first on any machine: 0x01020304 is stored as 04 03 02 01, the order load32 reads.
void store32(unsigned char* p, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

// n must lie between 1 and 31: with 0 the right shift would be by 32, which is undefined for this
// type.
std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// HChaCha20: the ChaCha20 rounds over key and the nonce's first 16 bytes, without the final
// addition; words 0-3 and 12-15 are the subkey XChaCha20 encrypts with. OpenSSL has the
// ChaCha20-Poly1305 that follows but not this step.
void hchacha20(unsigned char out[32], const unsigned char key[32], const unsigned char in[16]) {
  // Sixteen words: 0-3 are fixed, 4-11 take the 32-byte key and 12-15 the 16 nonce bytes.
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int k = 0; k < 8; ++k) x[4 + k] = load32(key + 4 * k);
  for (int k = 0; k < 4; ++k) x[12 + k] = load32(in + 4 * k);
  const auto quarter = [&x](int a, int b, int c, int d) {
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
  };
  // Each pass mixes the four columns and then the four diagonals, so 10 passes make the 20 rounds.
  for (int round = 0; round < 10; ++round) {
    quarter(0, 4, 8, 12), quarter(1, 5, 9, 13), quarter(2, 6, 10, 14), quarter(3, 7, 11, 15);
    quarter(0, 5, 10, 15), quarter(1, 6, 11, 12), quarter(2, 7, 8, 13), quarter(3, 4, 9, 14);
  }
  for (int k = 0; k < 4; ++k) store32(out + 4 * k, x[k]);
  for (int k = 0; k < 4; ++k) store32(out + 16 + 4 * k, x[12 + k]);
}

const EVP_CIPHER* opensslCipher() {
  // Fetched once; null where this OpenSSL is built without it (a FIPS-only provider).
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

bool openWithOpenssl(const QByteArray& key, const QByteArray& nonce, const QByteArray& ad,
                     unsigned char* data, qint64 size) {
  // XChaCha20-Poly1305 is ChaCha20-Poly1305 under HChaCha20(key, nonce[0..16]) with the
  // nonce 0,0,0,0 || nonce[16..24].
  unsigned char subkey[32];
  unsigned char shortNonce[12] = {};
  hchacha20(subkey, u8(key), u8(nonce));
  // The last 8 nonce bytes fill places 4 to 11; the first four stay zero from the initialiser.
  std::memcpy(shortNonce + 4, u8(nonce) + 16, 8);
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  const std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  const qint64 plain = size - kTag;
  int len = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), opensslCipher(), nullptr, subkey, shortNonce) == 1 &&
      (ad.isEmpty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(ad), int(ad.size())) == 1);
  // Wiped before ok is looked at, so the subkey is cleared on the throwing path too.
  OPENSSL_cleanse(subkey, sizeof subkey);
  if (!ok) throw std::runtime_error("OpenSSL could not start ChaCha20-Poly1305");
  // EVP lengths are ints: feed the part in pieces. The plaintext lands in place before the
  // tag is checked; a caller uses it only when this returns true.
  constexpr qint64 kStep = qint64(1) << 30;
  // A step of 1 << 30 fits an int, and 2.5 GiB takes three pieces. With size 16 there is no
  // plaintext, so the loop is skipped and only the tag is checked.
  for (qint64 done = 0; done < plain;) {
    const int step = int(std::min(kStep, plain - done));
    if (EVP_DecryptUpdate(ctx.get(), data + done, &len, data + done, step) != 1) return false;
    done += step;
  }
  // The tag follows the ciphertext and must be handed over before the final call, which compares
  // it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(kTag), data + plain) != 1)
    throw std::runtime_error("OpenSSL refused a 16-byte Poly1305 tag");
  return EVP_DecryptFinal_ex(ctx.get(), data + plain, &len) == 1;
}

bool openWithBotan(const QByteArray& key, const QByteArray& nonce, const QByteArray& ad,
                   unsigned char* data, qint64 size) {
  // With a 24-byte nonce Botan's ChaCha20Poly1305 is XChaCha20-Poly1305; one object per
  // call, as Botan objects are not thread-safe.
  auto mode = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::DECRYPTION);
  mode->set_key(u8(key), size_t(key.size()));
  mode->set_associated_data(u8(ad), size_t(ad.size()));
  mode->start(u8(nonce), size_t(nonce.size()));
  const size_t plain = size_t(size - kTag);
  // Whole granules are decrypted in place and the rest goes through tail. If the granularity were
  // 64, 150 plaintext bytes would give a bulk of 128 and a tail of 22 + 16 = 38 bytes.
  const size_t bulk = plain - plain % mode->update_granularity();
  if (bulk > 0) mode->process(data, bulk);
  Botan::secure_vector<uint8_t> tail(data + bulk, data + size);
  try {
    mode->finish(tail);
  } catch (const Botan::Invalid_Authentication_Tag&) {
    // Only a wrong tag becomes false; other Botan exceptions reach the caller.
    return false;
  }
  // finish has removed the tag from tail, so this writes just the remaining plaintext.
  std::copy(tail.begin(), tail.end(), data + bulk);
  return true;
}

}  // namespace

// Chosen on the first call and kept for the process: OpenSSL if it offers the cipher, else Botan.
std::shared_ptr<const AeadOpener> AeadOpener::best() {
  static const std::shared_ptr<const AeadOpener> chosen =
      opensslCipher() ? std::shared_ptr<const AeadOpener>(new AeadOpener(Backend::openssl))
                      : portable();
  return chosen;
}

std::shared_ptr<const AeadOpener> AeadOpener::portable() {
  return std::shared_ptr<const AeadOpener>(new AeadOpener(Backend::botan));
}

// On true the first size - 16 bytes are plaintext and the last 16 are left over for the caller to
// ignore. On false the buffer may already be overwritten, so its content must not be used.
bool AeadOpener::open(const QByteArray& key, const QByteArray& nonce,
                      const QByteArray& associatedData, char* sealed, qint64 size) const {
  if (key.size() != 32 || nonce.size() != 24)
    throw std::invalid_argument("XChaCha20-Poly1305 needs a 32-byte key and a 24-byte nonce");
  if (size < kTag) return false;
  auto* data = reinterpret_cast<unsigned char*>(sealed);
  return _backend == Backend::openssl ? openWithOpenssl(key, nonce, associatedData, data, size)
                                      : openWithBotan(key, nonce, associatedData, data, size);
}

// Takes the sealed data before the associated data, the other way round from the in-place form.
std::optional<QByteArray> AeadOpener::open(const QByteArray& key, const QByteArray& nonce,
                                           const QByteArray& sealed,
                                           const QByteArray& associatedData) const {
  // Calling data() on the copy detaches it, so the caller's sealed bytes stay unchanged.
  QByteArray copy(sealed);
  if (!open(key, nonce, associatedData, copy.data(), copy.size())) return std::nullopt;
  copy.truncate(copy.size() - kTag);
  return copy;
}

}  // namespace kavro
