#pragma once
// Passwords of the accounts file as the file should keep them: Argon2id strings
// ("$argon2id$v=19$m=65536,t=2,p=1$…", libsodium's crypto_pwhash_str), slow to guess even
// for whoever reads the file. A check costs 64 MiB for about a tenth of a second, so at most
// four run at once.

#include <string>

namespace kavro::server {

// Throws std::runtime_error when libsodium cannot (out of memory).
std::string hashPassword(const std::string& password);
bool isPasswordHash(const std::string& text);
// Whether `password` is the one `hash` was made from; false for a malformed hash.
bool passwordMatches(const std::string& hash, const std::string& password);
// A hash of no one's password, checked against when there is no account, so that an
// unknown address takes as long to refuse as a wrong password.
const std::string& decoyPasswordHash();

}  // namespace kavro::server
