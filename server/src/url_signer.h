#pragma once
// Presigned part URLs: an HMAC-SHA256 over method, transfer, part number and expiry under
// a secret only this service knows, so a URL cannot be forged or stretched.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::server {

class UrlSigner {
 public:
  explicit UrlSigner(std::string secret) : _secret(std::move(secret)) {}

  // Reads the secret from the file, or makes a random one and stores it with mode 0600.
  // Throws std::runtime_error with a sentence when the file is damaged, or readable by
  // others and not the service's to make private.
  static std::string loadOrCreateSecret(const std::filesystem::path& file);

  // Hex signature of one request.
  std::string sign(std::string_view method, std::string_view id, int part, int64_t expires) const;
  bool verify(std::string_view method, std::string_view id, int part, int64_t expires,
              std::string_view signature) const;

 private:
  std::string _secret;
};

}  // namespace kavro::server
