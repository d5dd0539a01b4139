#include "sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace kavro {

namespace {

// Left to itself, libcrypto frees its state in an exit handler while pool threads may still
// hash, seal or derive (a program quit mid-transfer), and they then crash. Its first
// initialisation decides, so it happens before main; the system reclaims the memory.
const bool kCryptoKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

void Sha256::CtxDeleter::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : _ctx(EVP_MD_CTX_new()) {
  if (!_ctx || EVP_DigestInit_ex(_ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 could not be started");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const char* data, qint64 size) {
  if (size < 0) throw std::invalid_argument("SHA-256 input size must not be negative");
  if (size > 0 && EVP_DigestUpdate(_ctx.get(), data, size_t(size)) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

QByteArray Sha256::digest() const {
  // Finish a copy so the running state stays usable.
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> copy(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), _ctx.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), out, &len) != 1)
    throw std::runtime_error("SHA-256 could not be finished");
  return QByteArray(reinterpret_cast<const char*>(out), int(len));
}

QString Sha256::hexDigest() const { return QString::fromLatin1(digest().toHex()); }

QByteArray Sha256::of(const QByteArray& data) {
  Sha256 h;
  h.update(data);
  return h.digest();
}

}  // namespace kavro
