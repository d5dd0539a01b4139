// Signing for S3-compatible stores, against AWS's published known answers
// (tests/data/sigv4/vectors.json).

#include "sigv4.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace kavro::server::test {
namespace {

using nlohmann::json;

// Parses the file anew on each call. If it can't be opened, parse throws on the empty stream and
// the test fails.
json vectors() {
  std::ifstream in(KAVRO_TEST_DATA "/sigv4/vectors.json");
  return json::parse(in);
}

sigv4::Request requestOf(const json& c) {
  sigv4::Request r;
  r.method = c["method"];
  r.path = c["path"];
  for (const auto& h : c["headers"]) r.headers.emplace_back(h[0], h[1]);
  // "query" has two forms: an array of pairs is request input, while in the presigned cases it is
  // the expected string and must not be fed back in.
  if (c.contains("query") && c["query"].is_array())
    for (const auto& q : c["query"]) r.query.emplace_back(q[0], q[1]);
  if (c.contains("payload")) r.payloadHash = c["payload"];
  return r;
}

sigv4::Credentials credentialsOf(const json& all, const json& c) {
  // The named entry must exist, since operator[] on a const json does not add or report a missing
  // key.
  const json& k = all["credentials"][c["credentials"].get<std::string>()];
  return {k["accessKey"], k["secretKey"], k["region"], k["service"]};
}

TEST(SigV4, HeaderSignaturesMatchThePublishedAnswers) {
  const json all = vectors();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(all["signed"].empty());
  for (const auto& c : all["signed"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto credentials = credentialsOf(all, c);
    const std::string date = c["date"];
    // The credential scope takes the day alone: "20130524T000000Z" gives "20130524". The whole
    // header is compared as text, so spacing and commas count too.
    const std::string expected = "AWS4-HMAC-SHA256 Credential=" + credentials.accessKey + "/" + date.substr(0, 8) +
                                 "/" + credentials.region + "/" + credentials.service +
                                 "/aws4_request,SignedHeaders=" + c["signedHeaders"].get<std::string>() +
                                 ",Signature=" + c["signature"].get<std::string>();
    EXPECT_EQ(sigv4::authorization(requestOf(c), credentials, date), expected);
  }
}

TEST(SigV4, PresignedQueriesMatchThePublishedAnswers) {
  const json all = vectors();
  ASSERT_FALSE(all["presigned"].empty());
  for (const auto& c : all["presigned"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    EXPECT_EQ(sigv4::presignedQuery(requestOf(c), credentialsOf(all, c), c["date"], c["expires"]),
              c["query"].get<std::string>());
  }
}

TEST(SigV4, EncodingDatesAndARequestWithoutHost) {
  // A slash is escaped by default and kept when the second argument is true. "é" becomes two
  // escapes because it is two bytes in UTF-8.
  EXPECT_EQ(sigv4::uriEncode("a b/c+d~é"), "a%20b%2Fc%2Bd~%C3%A9");
  EXPECT_EQ(sigv4::uriEncode("parts/7 of 9", true), "parts/7%20of%209");
  EXPECT_EQ(sigv4::amzDate(1369353600), "20130524T000000Z");
  // Signature Version 4 requires the host header to be signed, so a request without one has to be
  // refused.
  sigv4::Request noHost{"GET", "/", {}, {{"x-amz-date", "20130524T000000Z"}}};
  EXPECT_THROW(sigv4::canonicalRequest(noHost), std::invalid_argument);
}

}  // namespace
}  // namespace kavro::server::test
