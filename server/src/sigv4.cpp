/*
 * Builds the request signatures an S3-compatible store checks. canonicalRequest turns a request
 * into one fixed text, and signature hashes that text and signs it with a key derived from the
 * secret, day, region and service. authorization and presignedQuery both take this path and differ
 * in where the result goes: a header value or the end of a query string. No state is kept between
 * calls, so the same request, credentials and date give the same signature.
 */
#include "sigv4.h"

#include "codec.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

namespace kavro::server::sigv4 {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which a plain char above 127 may be, hence the
  // cast.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing blanks dropped, runs of blanks inside made one space.
std::string trimmed(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next other character, so a trailing
      // run never reaches the output: "  a \t b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Date "20130524T000000Z" with region "us-east-1" and service "s3" gives
// "20130524/us-east-1/s3/aws4_request".
std::string scope(const Credentials& c, const std::string& date) {
  return date.substr(0, 8) + "/" + c.region + "/" + c.service + "/aws4_request";
}

std::string signature(const Credentials& c, const std::string& date, const std::string& canonical) {
  const std::string toSign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope(c, date) + "\n" + hex(sha256(canonical));
  // Each HMAC's raw bytes are the key of the next, so the order of the steps is fixed; only the
  // last result becomes hex.
  std::string key = hmacSha256("AWS4" + c.secretKey, date.substr(0, 8));
  key = hmacSha256(key, c.region);
  key = hmacSha256(key, c.service);
  key = hmacSha256(key, "aws4_request");
  return hex(hmacSha256(key, toSign));
}

}  // namespace

std::string uriEncode(std::string_view text, bool keepSlash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out += char(c);
    } else {
      out += '%';
      // High half first, in capitals: a space (0x20) becomes "%20". The loop's unsigned char keeps
      // the index within 0 to 15.
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string amzDate(int64_t unixSeconds) { return utcTime(unixSeconds, "%Y%m%dT%H%M%SZ"); }

std::string canonicalRequest(const Request& request, std::string* signedHeaders) {
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [name, value] : request.query) query.emplace_back(uriEncode(name), uriEncode(value));
  // Sorted after encoding because the order can change: "[" sorts after "A", but its encoded "%5B"
  // sorts before it.
  std::sort(query.begin(), query.end());
  std::string queryText;
  for (const auto& [name, value] : query) queryText += (queryText.empty() ? "" : "&") + name + "=" + value;

  // Names compared without case; a name given twice signs its values joined by ",".
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    auto& joined = headers[lower(name)];
    joined += (joined.empty() ? "" : ",") + trimmed(value);
  }
  if (!headers.count("host")) throw std::invalid_argument("A signed request needs its host header.");
  std::string headerText, names;
  for (const auto& [name, value] : headers) {
    headerText += name + ":" + value + "\n";
    names += (names.empty() ? "" : ";") + name;
  }
  if (signedHeaders) *signedHeaders = names;
  const std::string path = request.path.empty() ? "/" : uriEncode(request.path, true);
  return request.method + "\n" + path + "\n" + queryText + "\n" + headerText + "\n" + names + "\n" +
         request.payloadHash;
}

std::string authorization(const Request& request, const Credentials& credentials, const std::string& amzDate) {
  std::string names;
  const std::string canonical = canonicalRequest(request, &names);
  return "AWS4-HMAC-SHA256 Credential=" + credentials.accessKey + "/" + scope(credentials, amzDate) +
         ",SignedHeaders=" + names + ",Signature=" + signature(credentials, amzDate, canonical);
}

std::string presignedQuery(Request request, const Credentials& credentials, const std::string& amzDate,
                           int64_t expiresSeconds) {
  // The signed header names go into the query, so they are known before it is signed.
  std::string names;
  // Run only for the header names; the text is dropped, since the query still lacks the X-Amz
  // members.
  canonicalRequest(request, &names);
  request.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  request.query.emplace_back("X-Amz-Credential", credentials.accessKey + "/" + scope(credentials, amzDate));
  request.query.emplace_back("X-Amz-Date", amzDate);
  request.query.emplace_back("X-Amz-Expires", std::to_string(expiresSeconds));
  request.query.emplace_back("X-Amz-SignedHeaders", names);
  const std::string canonical = canonicalRequest(request);
  std::string out;
  for (const auto& [name, value] : request.query)
    out += (out.empty() ? "" : "&") + uriEncode(name) + "=" + uriEncode(value);
  // The signature is appended last because it cannot be part of the text it signs.
  return out + "&X-Amz-Signature=" + signature(credentials, amzDate, canonical);
}

}  // namespace kavro::server::sigv4
