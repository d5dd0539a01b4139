#pragma once
// Byte encodings, digests and random values the service needs (OpenSSL underneath).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <xxhash.h>

namespace kavro::server {

// Unpadded base64url, the system's one text form of byte strings.
std::string b64u(std::string_view bytes);
// nullopt for anything that is not canonical unpadded base64url.
std::optional<std::string> fromB64u(std::string_view text);
// Exactly 22 base64url characters that decode to 16 bytes and encode back unchanged.
bool isTransferId(std::string_view text);

std::string randomBytes(size_t n);
// n random bytes as base64url text.
std::string randomToken(size_t n = 32);

std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view message);
std::string hex(std::string_view bytes);
// Text as XML character data or an attribute value.
std::string xmlEscape(const std::string& text);
// Compares without leaking where the first difference is (CRYPTO_memcmp).
bool constantTimeEquals(std::string_view a, std::string_view b);

// The ETag of a part: the quoted hex XXH3-128 of its bytes. Clients keep it as given and
// hand it back at completion; a digest this fast leaves receiving parts bound by the disk
// (MD5 took as much CPU as everything else the service does for a part).
class EtagStream {
 public:
  EtagStream();
  ~EtagStream();
  EtagStream(const EtagStream&) = delete;
  EtagStream& operator=(const EtagStream&) = delete;
  void update(const char* data, size_t length);
  std::string etag();

 private:
  XXH3_state_t* _state;
};

// MD5 over a stream of bytes: the ETag of parts that earlier versions stored, still
// accepted at completion from uploads that began before an upgrade.
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;
  void update(const char* data, size_t length);
  std::string hexDigest();

 private:
  EVP_MD_CTX* _ctx;
};

// A time in seconds since the epoch, in UTC, as strftime writes it with format.
std::string utcTime(int64_t unixSeconds, const char* format);
// "2024-05-01T12:00:00Z"
std::string isoTime(int64_t unixSeconds);

}  // namespace kavro::server
