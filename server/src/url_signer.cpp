/*
 * Keeps the URL signing key in a file and computes signatures with it. loadOrCreateSecret is
 * static because its result is what the constructor needs. sign and verify then build the same
 * message from a request's fields, so a signature holds only under the same key and for the same
 * fields.
 */
#include "url_signer.h"

#include "codec.h"
#include "disk.h"

#include <stdexcept>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro::server {

std::string UrlSigner::loadOrCreateSecret(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    // Anyone who can read the secret can sign part URLs. A file of the service's own is
    // made private; one it may not change (installed by another user) is refused.
    struct stat st {};
    // Mode 0644 & 077 leaves 044, so chmod runs; 0600 leaves 0 and the file is not touched. Only a
    // failed chmod leads to the refusal.
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(file.c_str(), 0600) != 0) {
      const passwd* user = ::getpwuid(::geteuid());
      const std::string name = user ? user->pw_name : std::to_string(::geteuid());
      const std::string f = file.string();
      throw std::runtime_error("The signing key " + f + " can be read by other users, and this service (running as " +
                               name + ") cannot make it private. Replace it with a copy only the service can read: " +
                               "install -m 0600 -o " + name + " " + f + " " + f + ".new && mv " + f + ".new " + f);
    }
    auto text = readFile(file);
    auto secret = fromB64u(text);
    if (!secret || secret->size() < 32)
      throw std::runtime_error("The signing secret in " + file.string() +
                               " is damaged; delete it to make a new one (open part URLs stop working).");
    return *secret;
  }
  std::string secret = randomBytes(32);
  // The file holds the key as base64url text while callers get the raw bytes, so the next start
  // must decode it to sign alike.
  writeFileAtomic(file, b64u(secret), 0600);
  return secret;
}

std::string UrlSigner::sign(std::string_view method, std::string_view id, int part,
                            int64_t expires) const {
  std::string message;
  // The line breaks keep the fields apart: without them part 1 with expiry 25 and part 12 with
  // expiry 5 would both end in 125.
  message.append(method).append("\n").append(id).append("\n");
  message.append(std::to_string(part)).append("\n").append(std::to_string(expires));
  return hex(hmacSha256(_secret, message));
}

// Signs the fields again and compares the hex text. Whether expires has passed is not looked at
// here.
bool UrlSigner::verify(std::string_view method, std::string_view id, int part, int64_t expires,
                       std::string_view signature) const {
  return constantTimeEquals(sign(method, id, part, expires), signature);
}

}  // namespace kavro::server
