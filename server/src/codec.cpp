/*
 * Encodings, digests and random values shared by the rest of the server. Tokens run from
 * randomBytes through b64u; the SHA-256 and HMAC functions return raw bytes, which hex turns into
 * text where needed. EtagStream and Md5Stream hash data fed in pieces: any number of update calls,
 * then the digest. When a crypto or hash library call reports an error the functions throw
 * std::runtime_error, so no caller receives a partial digest.
 */
#include "codec.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <stdexcept>

namespace kavro::server {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  // Anything else is refused, including '=', '+' and '/': padded or standard Base64 does not
  // decode here.
  return -1;
}
}  // namespace

std::string b64u(std::string_view bytes) {
  std::string out;
  // The exact unpadded length: 16 bytes give (64 + 2) / 3 = 22 characters, five full groups of 4
  // and 2 for the last byte.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // One left-over byte fills 8 of 12 bits and gives 2 characters, two bytes fill 16 of 18 and
    // give 3; the unused low bits stay zero, as fromB64u requires.
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> fromB64u(std::string_view text) {
  // A single character beyond full groups of 4 carries 6 bits, too few for a byte, so no encoding
  // has such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = decodeChar(c);
    if (v < 0) return std::nullopt;
    // Old bits shift out of the top of acc, which is harmless: at most 6 are pending before a
    // character, so only the low 12 matter.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Left-over bits must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// 22 characters hold 132 bits, 4 more than 16 bytes need. fromB64u wants those to be zero, so the
// last character can only be A, Q, g or w, and each id has one spelling.
bool isTransferId(std::string_view text) {
  if (text.size() != 22) return false;
  auto bytes = fromB64u(text);
  return bytes && bytes->size() == 16;
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1)
    throw std::runtime_error("The secure random generator failed.");
  return out;
}

// n counts random bytes, not characters: 32 bytes make a token of 43.
std::string randomToken(size_t n) { return b64u(randomBytes(n)); }

// Returns the 32 raw bytes, not text; pass them through hex before storing them as text.
std::string sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed.");
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string hmacSha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
            &length))
    throw std::runtime_error("HMAC-SHA256 failed.");
  return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned, since a negative char would index outside digits.
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Differing lengths return at once, so the time taken can tell the length but not where the
// contents differ.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

EtagStream::EtagStream() : _state(XXH3_createState()) {
  if (!_state || XXH3_128bits_reset(_state) != XXH_OK) throw std::runtime_error("XXH3 is not available.");
}

EtagStream::~EtagStream() { XXH3_freeState(_state); }

void EtagStream::update(const char* data, size_t length) {
  if (XXH3_128bits_update(_state, data, length) != XXH_OK) throw std::runtime_error("XXH3 failed.");
}

// The canonical form has a fixed byte order, so machines of either endianness give the same tag:
// 32 hex digits inside the quotes that HTTP wants around an ETag. Taking the digest leaves the
// state as it was, so more data may follow.
std::string EtagStream::etag() {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(_state));
  return "\"" + hex(std::string_view(reinterpret_cast<const char*>(canonical.digest), sizeof canonical.digest)) +
         "\"";
}

Md5Stream::Md5Stream() : _ctx(EVP_MD_CTX_new()) {
  if (!_ctx || EVP_DigestInit_ex(_ctx, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 is not available.");
}

Md5Stream::~Md5Stream() { EVP_MD_CTX_free(_ctx); }

void Md5Stream::update(const char* data, size_t length) {
  if (EVP_DigestUpdate(_ctx, data, length) != 1) throw std::runtime_error("MD5 failed.");
}

// Finalizing ends the context, so call this once, after the last update; unlike EtagStream it
// cannot go on afterwards.
std::string Md5Stream::hexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(_ctx, digest.data(), &length) != 1) throw std::runtime_error("MD5 failed.");
  return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::string utcTime(int64_t unixSeconds, const char* format) {
  std::time_t t = std::time_t(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  // strftime returns 0 when the result and its terminator do not fit in 64 bytes, and the caller
  // then gets an empty string.
  return std::string(buffer, std::strftime(buffer, sizeof buffer, format, &tm));
}

std::string isoTime(int64_t unixSeconds) { return utcTime(unixSeconds, "%Y-%m-%dT%H:%M:%SZ"); }

// Works in one pass over the input, so the ampersands it writes are not escaped again. The result
// fits both element text and attributes in either kind of quotes.
std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kavro::server
