/*
 * Finds a usable libsodium at run time and binds its functions to the pointers of a Sodium object.
 * load tries the candidates in order, and each one must open, supply every symbol and initialise
 * before it is returned. The object owns the library handle, so its pointers may be called only
 * while a shared_ptr to it is held.
 */
#include "sodium.h"

#include <dlfcn.h>

namespace kavro {

QStringList Sodium::defaultCandidates() {
#if defined(Q_OS_MACOS)
  return {QStringLiteral("libsodium.23.dylib"), QStringLiteral("libsodium.dylib"),
          QStringLiteral("/opt/homebrew/lib/libsodium.dylib"),
          QStringLiteral("/usr/local/lib/libsodium.dylib")};
#else
  return {QStringLiteral("libsodium.so.23"), QStringLiteral("libsodium.so")};
#endif
}

namespace {

// F comes from the target, so the declared pointer type must match the library's real signature;
// dlsym checks only the name. Missing names are collected rather than thrown, so one message can
// list them all.
template <typename F>
bool resolve(void* handle, const char* symbol, F& target, QStringList& missing) {
  target = reinterpret_cast<F>(dlsym(handle, symbol));
  if (!target) missing << QString::fromLatin1(symbol);
  return target != nullptr;
}

}  // namespace

std::shared_ptr<const Sodium> Sodium::load(const QStringList& candidates) {
  // A library that loads but is not a usable libsodium does not stop the search: the next
  // candidate may be the real one. Every reason is kept for the final message.
  QStringList reasons;
  for (const QString& name : candidates) {
    // RTLD_NOW makes unresolved references fail here instead of at a later call, and RTLD_LOCAL
    // keeps the library's symbols from libraries loaded afterwards.
    void* handle = dlopen(name.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* err = dlerror();
      reasons << (err ? QString::fromLocal8Bit(err) : name + QStringLiteral(": not loadable"));
      continue;
    }
    std::shared_ptr<Sodium> s(new Sodium);
    // Each later continue drops s, which closes a rejected library before the next candidate is
    // tried.
    s->_handle = handle;  // from here the destructor closes it
    int (*init)() = nullptr;
    QStringList missing;
    resolve(handle, "sodium_init", init, missing);
    resolve(handle, "crypto_aead_xchacha20poly1305_ietf_encrypt",
            s->aead_xchacha20poly1305_ietf_encrypt, missing);
    resolve(handle, "crypto_aead_xchacha20poly1305_ietf_decrypt",
            s->aead_xchacha20poly1305_ietf_decrypt, missing);
    resolve(handle, "sodium_malloc", s->malloc, missing);
    resolve(handle, "sodium_free", s->free, missing);
    resolve(handle, "sodium_mprotect_noaccess", s->mprotect_noaccess, missing);
    resolve(handle, "sodium_mprotect_readonly", s->mprotect_readonly, missing);
    resolve(handle, "sodium_mprotect_readwrite", s->mprotect_readwrite, missing);
    resolve(handle, "sodium_version_string", s->version_string, missing);
    resolve(handle, "crypto_pwhash", s->pwhash, missing);
    resolve(handle, "crypto_pwhash_alg_argon2id13", s->pwhash_alg_argon2id13, missing);
    // This must precede the init call, since init is null when sodium_init was not found.
    if (!missing.isEmpty()) {
      reasons << name + QStringLiteral(" lacks ") + missing.join(QStringLiteral(", "));
      continue;
    }
    // 0: initialised now, 1: already initialised (by another user in this process).
    if (init() < 0) {
      reasons << name + QStringLiteral(": sodium_init failed");
      continue;
    }
    return s;
  }
  // An empty list skips the loop, and this reason keeps the parentheses in the message from being
  // empty.
  if (candidates.isEmpty()) reasons << QStringLiteral("no library names to try");
  throw SodiumUnavailable(
      QStringLiteral("libsodium is not available (%1)").arg(reasons.join(QStringLiteral("; ")))
          .toStdString());
}

Sodium::~Sodium() {
  // After this the resolved pointers dangle, including any copied out of the object.
  if (_handle) dlclose(_handle);
}

QString Sodium::versionString() const { return QString::fromLatin1(version_string()); }

}  // namespace kavro
