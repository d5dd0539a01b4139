#include "openssl_xchacha.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kavro {

namespace {

constexpr qint64 kTag = 16;
// EVP lengths are ints: a part goes in in pieces.
constexpr qint64 kStep = qint64(1) << 30;

const unsigned char* u8(const QByteArray& b) {
  return reinterpret_cast<const unsigned char*>(b.constData());
}

std::uint32_t load32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

void store32(unsigned char* p, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// HChaCha20: the ChaCha20 rounds over key and the nonce's first 16 bytes, without the final
// addition; words 0-3 and 12-15 are the subkey XChaCha20 encrypts with. OpenSSL has the
// ChaCha20-Poly1305 that follows but not this step.
void hchacha20(unsigned char out[32], const unsigned char key[32], const unsigned char in[16]) {
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int k = 0; k < 8; ++k) x[4 + k] = load32(key + 4 * k);
  for (int k = 0; k < 4; ++k) x[12 + k] = load32(in + 4 * k);
  const auto quarter = [&x](int a, int b, int c, int d) {
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
  };
  for (int round = 0; round < 10; ++round) {
    quarter(0, 4, 8, 12), quarter(1, 5, 9, 13), quarter(2, 6, 10, 14), quarter(3, 7, 11, 15);
    quarter(0, 5, 10, 15), quarter(1, 6, 11, 12), quarter(2, 7, 8, 13), quarter(3, 4, 9, 14);
  }
  for (int k = 0; k < 4; ++k) store32(out + 4 * k, x[k]);
  for (int k = 0; k < 4; ++k) store32(out + 16 + 4 * k, x[12 + k]);
}

const EVP_CIPHER* cipher() {
  // Fetched once; null where this OpenSSL is built without it (a FIPS-only provider).
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return fetched;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A context for one message under the subkey, the associated data already fed in.
Ctx start(const QByteArray& key, const QByteArray& nonce, const QByteArray& ad, bool encrypt) {
  unsigned char subkey[32];
  unsigned char shortNonce[12] = {};
  hchacha20(subkey, u8(key), u8(nonce));
  std::memcpy(shortNonce + 4, u8(nonce) + 16, 8);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const bool ok = ctx && cipher() &&
                  EVP_CipherInit_ex(ctx.get(), cipher(), nullptr, subkey, shortNonce, encrypt ? 1 : 0) == 1 &&
                  (ad.isEmpty() || EVP_CipherUpdate(ctx.get(), nullptr, &len, u8(ad), int(ad.size())) == 1);
  OPENSSL_cleanse(subkey, sizeof subkey);
  if (!ok) throw std::runtime_error("OpenSSL could not start ChaCha20-Poly1305");
  return ctx;
}

// Runs the cipher over the bytes in place.
bool crypt(EVP_CIPHER_CTX* ctx, unsigned char* data, qint64 size) {
  int len = 0;
  for (qint64 done = 0; done < size;) {
    const int step = int(std::min(kStep, size - done));
    if (EVP_CipherUpdate(ctx, data + done, &len, data + done, step) != 1) return false;
    done += step;
  }
  return true;
}

}  // namespace

bool opensslHasChaCha20Poly1305() { return cipher() != nullptr; }

QString opensslName() {
  return QStringLiteral("OpenSSL ") + QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION_STRING));
}

void opensslSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& associatedData,
                 unsigned char* data, qint64 plainSize) {
  const Ctx ctx = start(key, nonce, associatedData, true);
  int len = 0;
  if (!crypt(ctx.get(), data, plainSize) || EVP_EncryptFinal_ex(ctx.get(), data + plainSize, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(kTag), data + plainSize) != 1)
    throw std::runtime_error("OpenSSL XChaCha20-Poly1305 encryption failed");
}

bool opensslOpen(const QByteArray& key, const QByteArray& nonce, const QByteArray& associatedData,
                 unsigned char* data, qint64 size) {
  const Ctx ctx = start(key, nonce, associatedData, false);
  const qint64 plain = size - kTag;
  // The plaintext lands in place before the tag is checked; a caller uses it only when this
  // returns true.
  if (!crypt(ctx.get(), data, plain)) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(kTag), data + plain) != 1)
    throw std::runtime_error("OpenSSL refused a 16-byte Poly1305 tag");
  int len = 0;
  return EVP_DecryptFinal_ex(ctx.get(), data + plain, &len) == 1;
}

}  // namespace kavro
