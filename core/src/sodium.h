#pragma once
// libsodium, loaded at run time so that a machine without it falls back to the portable
// provider instead of failing to start.

#include <QString>
#include <QStringList>

#include <memory>
#include <stdexcept>

namespace kavro {

// libsodium could not be loaded or initialised; the caller falls back.
class SodiumUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An initialised libsodium binding: the handful of functions the system calls.
// Immutable after load; safe to use from any thread.
class Sodium {
 public:
  // The library names tried in order when none are given.
  static QStringList defaultCandidates();
  // dlopen the first candidate that loads, resolve the symbols and run sodium_init.
  // Throws SodiumUnavailable with a sentence saying what failed.
  static std::shared_ptr<const Sodium> load(const QStringList& candidates = defaultCandidates());
  ~Sodium();

  // sodium_version_string()
  QString versionString() const;

  // Function pointers resolved from the library.
  int (*aead_xchacha20poly1305_ietf_encrypt)(unsigned char* c, unsigned long long* clen,
                                             const unsigned char* m, unsigned long long mlen,
                                             const unsigned char* ad, unsigned long long adlen,
                                             const unsigned char* nsec, const unsigned char* npub,
                                             const unsigned char* k) = nullptr;
  int (*aead_xchacha20poly1305_ietf_decrypt)(unsigned char* m, unsigned long long* mlen,
                                             unsigned char* nsec, const unsigned char* c,
                                             unsigned long long clen, const unsigned char* ad,
                                             unsigned long long adlen, const unsigned char* npub,
                                             const unsigned char* k) = nullptr;
  void* (*malloc)(size_t size) = nullptr;         // sodium_malloc
  void (*free)(void* ptr) = nullptr;              // sodium_free
  int (*mprotect_noaccess)(void* ptr) = nullptr;  // sodium_mprotect_noaccess
  int (*mprotect_readonly)(void* ptr) = nullptr;  // sodium_mprotect_readonly
  int (*mprotect_readwrite)(void* ptr) = nullptr; // sodium_mprotect_readwrite
  const char* (*version_string)() = nullptr;
  int (*pwhash)(unsigned char* out, unsigned long long outlen, const char* passwd,
                unsigned long long passwdlen, const unsigned char* salt,
                unsigned long long opslimit, size_t memlimit, int alg) = nullptr;  // crypto_pwhash
  int (*pwhash_alg_argon2id13)() = nullptr;  // crypto_pwhash_alg_argon2id13

 private:
  Sodium() = default;
  void* _handle = nullptr;
};

}  // namespace kavro
