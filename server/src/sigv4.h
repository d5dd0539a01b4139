#pragma once
// AWS Signature Version 4 as S3 and the stores compatible with it check it: requests signed
// in their Authorization header (the service's own calls to the store) and query-presigned
// URLs (what the app PUTs parts to and the receiving page reads them from).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::server::sigv4 {

struct Credentials {
  std::string accessKey;
  std::string secretKey;
  std::string region;
  std::string service = "s3";
};

struct Request {
  std::string method;
  std::string path;  // decoded, as the object key reads: "/bucket/some key"
  std::vector<std::pair<std::string, std::string>> query;    // decoded names and values
  std::vector<std::pair<std::string, std::string>> headers;  // must hold "host"
  // The hex SHA-256 of the body, or "UNSIGNED-PAYLOAD" where the body is not known
  // (presigned URLs).
  std::string payloadHash = "UNSIGNED-PAYLOAD";
};

// Percent-encodes all but the unreserved characters (A-Z a-z 0-9 - . _ ~), and "/" too
// unless keepSlash.
std::string uriEncode(std::string_view text, bool keepSlash = false);

// "20130524T000000Z" for a time in seconds since the epoch.
std::string amzDate(int64_t unixSeconds);

// The request in its canonical form, and the sorted ";"-joined header names it signs.
std::string canonicalRequest(const Request& request, std::string* signedHeaders = nullptr);

// The Authorization header's value for the request at amzDate (which the request must
// also carry, as "x-amz-date").
std::string authorization(const Request& request, const Credentials& credentials,
                          const std::string& amzDate);

// The query string (encoded, "&"-joined) that makes the request's URL valid for
// expiresSeconds from amzDate: the request's own query plus the X-Amz-* members.
std::string presignedQuery(Request request, const Credentials& credentials,
                           const std::string& amzDate, int64_t expiresSeconds);

}  // namespace kavro::server::sigv4
