/*
 * Wraps libsodium's password hashing: hashing and checking both initialise the library first, and
 * a check also takes one of a fixed number of slots before it starts.
 */
#include "password_hash.h"

#include "codec.h"

#include <sodium.h>

#include <semaphore>
#include <stdexcept>

namespace kavro::server {

namespace {
void initialise() {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure.
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium could not be initialised.");
}

std::counting_semaphore<4>& checks() {
  static std::counting_semaphore<4> slots(4);
  return slots;
}
}  // namespace

std::string hashPassword(const std::string& password) {
  initialise();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("Hashing the password failed: not enough memory (it takes 64 MiB).");
  return out;
}

bool isPasswordHash(const std::string& text) {
  // The string and its closing NUL must fit in crypto_pwhash_STRBYTES, hence less than.
  return text.rfind("$argon2id$", 0) == 0 && text.size() < crypto_pwhash_STRBYTES;
}

bool passwordMatches(const std::string& hash, const std::string& password) {
  if (!isPasswordHash(hash)) return false;
  initialise();
  checks().acquire();
  bool match = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  checks().release();
  return match;
}

const std::string& decoyPasswordHash() {
  // Made once, on the first call, which therefore takes one hashing longer.
  static const std::string decoy = hashPassword(randomToken(32));
  return decoy;
}

}  // namespace kavro::server
