// The S3 client against a real store: the throwaway Ceph that tests/scaled/ceph.sh starts
// (its env file named by KAVRO_CEPH_ENV), or any store the KAVRO_S3_* and AWS_* variables
// name. Part bytes go as the app and the receiving page send them: plain HTTP to the
// presigned URLs.

#include "codec.h"
#include "s3_client.h"
#include "sigv4.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <pugixml.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro::server {
namespace {

// Exercises the S3 client against a live store and, for the failure cases, against local sockets
// and malformed endpoints. The settings are read once per suite into a shared config with a bucket
// of its own, and each test gets a fresh client. The client starts, completes, lists and aborts
// uploads, while the bytes travel through plain HTTP helpers to the URLs it signs, so both the
// signatures and the store's view of them are tested. Tests that leave an upload unfinished abort
// it, and those that complete one delete the object.
constexpr uint64_t kMiB = 1024 * 1024;

// From the "export NAME=value" lines of the store's env file, else the process's environment.
std::string var(const std::string& name) {
  // The file is read anew on each call. A name found there wins over the environment even when its
  // value is empty, and of two lines with the same name the later one counts.
  std::map<std::string, std::string> vars;
  if (const char* file = std::getenv("KAVRO_CEPH_ENV")) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("export ", 0) != 0) continue;
      const auto eq = line.find('=');
      // The name starts after the 7 characters of "export " and ends at the first '='. "export
      // A=b=c" has it at index 8, giving the name "A" and the value "b=c"; quotes would stay part
      // of the value.
      if (eq != std::string::npos) vars[line.substr(7, eq - 7)] = line.substr(eq + 1);
    }
  }
  if (vars.count(name)) return vars[name];
  const char* value = std::getenv(name.c_str());
  // getenv answers null for an unset name, from which a std::string must not be built.
  return std::string(value ? value : "");
}

S3Config storeConfig() {
  S3Config config;
  config.endpoint = var("KAVRO_S3_ENDPOINT");
  config.caFile = var("KAVRO_S3_CA_FILE");  // for the https endpoint below
  config.region = var("KAVRO_S3_REGION");
  config.accessKey = var("AWS_ACCESS_KEY_ID");
  config.secretKey = var("AWS_SECRET_ACCESS_KEY");
  // Drawn at random on each call, so tests copy the suite's config instead of calling this again,
  // which would name a bucket nobody created.
  config.bucket = "kavro-test-" + hex(randomBytes(6));  // one per test process
  return config;
}

std::string randomData(size_t n) { return randomBytes(n); }

std::string lower(std::string text) {
  // The cast matters for bytes above 127: std::tolower is undefined for the negative values a
  // signed char would give.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A presigned URL split the way an HTTP client takes it.
struct Url {
  std::string origin;  // "http://127.0.0.1:7480"
  std::string target;  // "/bucket/key?X-Amz-..."
};
Url splitUrl(const std::string& url) {
  const auto slash = url.find('/', url.find("://") + 3);
  return {url.substr(0, slash), url.substr(slash)};
}

// The result is empty when no answer came, so callers test it before reading a status.
httplib::Result put(const std::string& url, const std::string& body) {
  const Url u = splitUrl(url);
  httplib::Client client(u.origin);
  return client.Put(u.target.c_str(), body, "application/octet-stream");
}

httplib::Result get(const std::string& url, const httplib::Headers& headers = {}) {
  const Url u = splitUrl(url);
  httplib::Client client(u.origin);
  return client.Get(u.target.c_str(), headers);
}

// The text of <Code> in an S3 error body.
std::string errorCode(const std::string& body) {
  pugi::xml_document xml;
  // A body that is not XML leaves the document without an Error node, and the code then reads as
  // an empty string: the comparison fails, nothing crashes.
  xml.load_buffer(body.data(), body.size());
  return xml.child("Error").child_value("Code");
}

// The config and its bucket are shared by the whole suite and the client is made anew for each
// test. A test that needs other settings changes a copy of the config, since a change to the
// shared one would reach the tests after it.
class S3ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    config_ = new S3Config(storeConfig());
    // Without an endpoint there is nothing to create; SetUp then fails each test with a sentence
    // on how to start a store.
    if (config_->endpoint.empty()) return;
    S3Client(*config_).createBucket();
  }
  static void TearDownTestSuite() {
    delete config_;
    config_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences the empty
    // client_.
    ASSERT_FALSE(config_->endpoint.empty())
        << "No store to test against: run tests/scaled/ceph.sh start DIR and set KAVRO_CEPH_ENV=DIR/env "
           "(ctest does both).";
    client_.emplace(*config_);
  }

  // A key with characters that must be encoded in both the signed path and the URL.
  static std::string newKey() { return "transfers/" + hex(randomBytes(8)) + "/part file+ü.bin"; }
  // The real clock, since the store judges signatures and expiry by its own.
  static int64_t now() { return std::time(nullptr); }

  // Uploads each body as a part through its presigned URL; the ETags the store answered.
  std::map<int, std::string> uploadParts(const std::string& key, const std::string& uploadId,
                                         const std::vector<std::string>& parts) {
    std::map<int, std::string> etags;
    for (size_t i = 0; i < parts.size(); ++i) {
      const int number = int(i) + 1;
      // The part's exact size is signed into the URL, which stays valid for 300 seconds.
      auto answer = put(client_->presignUploadPart(key, uploadId, number, parts[i].size(), now() + 300), parts[i]);
      EXPECT_TRUE(answer) << "no answer to part " << number;
      // An ASSERT cannot be used in a function that returns a value, so a part without an answer
      // is left out of the map; callers notice by its size.
      if (!answer) continue;
      EXPECT_EQ(answer->status, 200) << answer->body;
      etags[number] = answer->get_header_value("ETag");
    }
    return etags;
  }

  static S3Config* config_;
  // Optional because the client needs a config, which is not checked until SetUp.
  std::optional<S3Client> client_;
};
S3Config* S3ClientTest::config_ = nullptr;

TEST_F(S3ClientTest, MultipartUploadThroughPresignedUrlsReadsBackByRange) {
  const std::string key = newKey();
  // Every part but the last holds at least 5 MiB, as S3 requires.
  const std::vector<std::string> parts = {randomData(5 * kMiB), randomData(1001)};
  const std::string whole = parts[0] + parts[1];

  const std::string uploadId = client_->createMultipartUpload(key);
  const auto etags = uploadParts(key, uploadId, parts);
  ASSERT_EQ(etags.size(), 2u);
  client_->completeMultipartUpload(key, uploadId, etags);
  EXPECT_EQ(client_->headObject(key), std::optional<uint64_t>(whole.size()));

  // One URL serves all the ranges below: the Range header is not covered by its signature.
  const std::string url = client_->presignGet(key, now() + 300);
  // Both ends are inclusive, as in the header, hence the + 1 when the expected bytes are cut out.
  // The middle range, 5 MiB - 10 to 5 MiB + 9, is 20 bytes, ten from each part.
  struct Range {
    uint64_t first, last;
  };
  // The first part, a span across the parts' border, the last byte.
  for (const Range range : {Range{0, 5 * kMiB - 1}, Range{5 * kMiB - 10, 5 * kMiB + 9},
                            Range{whole.size() - 1, whole.size() - 1}}) {
    SCOPED_TRACE(std::to_string(range.first) + "-" + std::to_string(range.last));
    auto answer = get(url, {{"Range", "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.last)}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 206);
    EXPECT_EQ(answer->get_header_value("Content-Range"), "bytes " + std::to_string(range.first) + "-" +
                                                             std::to_string(range.last) + "/" +
                                                             std::to_string(whole.size()));
    EXPECT_TRUE(answer->body == whole.substr(range.first, range.last - range.first + 1));
  }

  client_->deleteObject(key);
  EXPECT_EQ(client_->headObject(key), std::nullopt);
  // The URL has not expired yet, so the 404 speaks of the deleted object and not of the signature.
  EXPECT_EQ(get(url)->status, 404);
}

TEST_F(S3ClientTest, CompletionWithAWrongEtagIsInvalidPart) {
  const std::string key = newKey();
  const std::string uploadId = client_->createMultipartUpload(key);
  auto etags = uploadParts(key, uploadId, {randomData(100)});
  ASSERT_EQ(etags.size(), 1u);
  // Shaped like a real ETag, 32 hex digits in quotes, so that it is refused for not matching and
  // not for its form.
  etags[1] = "\"" + hex(randomBytes(16)) + "\"";
  try {
    client_->completeMultipartUpload(key, uploadId, etags);
    FAIL() << "a wrong ETag completed the upload";
  } catch (const S3Error& error) {
    EXPECT_EQ(error.code(), "InvalidPart");
    EXPECT_EQ(error.status(), 400);
    EXPECT_NE(std::string(error.what()).find("refused CompleteMultipartUpload: InvalidPart"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(client_->headObject(key), std::nullopt);
  // A refused completion leaves the upload open, so it still has to be aborted.
  client_->abortMultipartUpload(key, uploadId);
}

TEST_F(S3ClientTest, StoreRefusesAPartBodyOfAnotherLengthThanSigned) {
  const std::string key = newKey();
  const std::string uploadId = client_->createMultipartUpload(key);
  const std::string body = randomData(1000);
  const std::string url = client_->presignUploadPart(key, uploadId, 1, body.size(), now() + 300);
  // An empty body and one byte less or more than the 1000 signed: 0, 999 and 1001. The length is
  // part of what is signed, so the store reports a signature that does not match.
  for (const size_t length : {size_t(0), body.size() - 1, body.size() + 1}) {
    SCOPED_TRACE(length);
    auto answer = put(url, randomData(length));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(errorCode(answer->body), "SignatureDoesNotMatch") << answer->body;
  }
  // The same URL takes the body it was signed for.
  auto answer = put(url, body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  client_->abortMultipartUpload(key, uploadId);
}

TEST_F(S3ClientTest, ExpiredPresignedUrlsAreRefused) {
  const std::string key = newKey();
  const std::string uploadId = client_->createMultipartUpload(key);
  const std::string body = randomData(10);
  // Signed two minutes ago for one minute.
  auto answer = put(client_->presignUploadPart(key, uploadId, 1, body.size(), now() - 60, now() - 120), body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(errorCode(answer->body), "AccessDenied") << answer->body;

  auto fresh = put(client_->presignUploadPart(key, uploadId, 1, body.size(), now() + 60), body);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->status, 200);
  // The object must exist before the expired GET is tried, or its refusal could be about a missing
  // key.
  client_->completeMultipartUpload(key, uploadId, {{1, fresh->get_header_value("ETag")}});
  answer = get(client_->presignGet(key, now() - 60, now() - 120));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  client_->deleteObject(key);
}

TEST_F(S3ClientTest, PresignedLifetimeOutsideOneSecondToSevenDaysIsRejected) {
  // Taken once, so that the lifetimes are exact: 0, -1 and 604,801 seconds throw, while 604,800,
  // seven days to the second, passes. A second reading of the clock could shift them by one.
  const int64_t t = now();
  for (const int64_t expiresAt : {t, t - 1, t + 7 * 24 * 3600 + 1})
    EXPECT_THROW(client_->presignGet("k", expiresAt, t), std::invalid_argument) << expiresAt - t;
  EXPECT_NO_THROW(client_->presignGet("k", t + 7 * 24 * 3600, t));
}

TEST_F(S3ClientTest, AbortedUploadTakesNoMorePartsNorCompletion) {
  const std::string key = newKey();
  const std::string uploadId = client_->createMultipartUpload(key);
  const auto etags = uploadParts(key, uploadId, {randomData(100)});
  ASSERT_EQ(etags.size(), 1u);
  // Signed before the abort and still valid afterwards, so the store's 404 concerns the upload and
  // not the URL.
  const std::string url = client_->presignUploadPart(key, uploadId, 2, 100, now() + 300);
  client_->abortMultipartUpload(key, uploadId);

  auto answer = put(url, randomData(100));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(errorCode(answer->body), "NoSuchUpload") << answer->body;
  try {
    client_->completeMultipartUpload(key, uploadId, etags);
    FAIL() << "an aborted upload completed";
  } catch (const S3Error& error) {
    EXPECT_EQ(error.code(), "NoSuchUpload") << error.what();
    EXPECT_EQ(error.status(), 404);
  }
}

// The store answers ListParts 1000 parts at a time; the parts must come from every page.
TEST_F(S3ClientTest, ListPartsReadsEveryPageOfAnUnfinishedUpload) {
  const std::string key = newKey();
  const std::string uploadId = client_->createMultipartUpload(key);
  // One more than a page holds, so the last part comes from a second request.
  constexpr int kParts = 1001;
  std::map<int, std::string> etags;
  std::map<int, uint64_t> sizes;
  // put() would open a new connection for each of the 1001 parts.
  httplib::Client http(splitUrl(config_->endpoint + "/").origin);  // one kept connection
  for (int n = 1; n <= kParts; ++n) {
    // Sizes run 2, 3, 1, 2, 3, 1 and so on, so neighbouring parts differ and a listing shifted by
    // one would show. Such small parts are accepted because the upload is never completed.
    const std::string body = randomData(1 + n % 3);
    const Url url = splitUrl(client_->presignUploadPart(key, uploadId, n, body.size(), now() + 300));
    auto answer = http.Put(url.target.c_str(), body, "application/octet-stream");
    ASSERT_TRUE(answer && answer->status == 200) << "part " << n;
    etags[n] = answer->get_header_value("ETag");
    sizes[n] = body.size();
  }
  const auto parts = client_->listParts(key, uploadId);
  ASSERT_EQ(parts.size(), size_t(kParts));
  // The counts are equal, so a wrong part number would look up an entry that etags does not have,
  // add an empty one and fail the comparison.
  for (const auto& [n, part] : parts) {
    EXPECT_EQ(part.etag, etags[n]) << "part " << n;
    EXPECT_EQ(part.size, sizes[n]) << "part " << n;
  }

  client_->abortMultipartUpload(key, uploadId);
  try {
    client_->listParts(key, uploadId);
    FAIL() << "an aborted upload listed its parts";
  } catch (const S3Error& error) {
    EXPECT_EQ(error.code(), "NoSuchUpload") << error.what();
  }
}

// The store over https is trusted through the CA it was given, and only so: with the
// system's trust the test CA's certificate is refused, with a sentence saying what to do.
TEST_F(S3ClientTest, HttpsStoreIsTrustedThroughTheGivenCaOnly) {
  // A copy, because the CA file is cleared below and the shared config must keep it.
  S3Config tls = *config_;
  tls.endpoint = var("KAVRO_S3_TLS_ENDPOINT");
  ASSERT_EQ(tls.endpoint.rfind("https://", 0), 0u) << "the store's env file names no https endpoint";
  ASSERT_FALSE(tls.caFile.empty());
  const std::string key = newKey();
  const S3Client trusting(tls);
  // Starting an upload is enough to prove the connection: it needs a complete, signed exchange
  // over TLS.
  const std::string uploadId = trusting.createMultipartUpload(key);
  trusting.abortMultipartUpload(key, uploadId);

  // With no CA file the client falls back to the system's trust, which does not know the test CA.
  tls.caFile.clear();
  try {
    S3Client(tls).createMultipartUpload(key);
    ADD_FAILURE() << "a certificate of an unknown CA was accepted";
  } catch (const S3Error& e) {
    EXPECT_NE(std::string(e.what()).find("certificate that cannot be trusted"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("--s3-ca-file"), std::string::npos) << e.what();
  }
}

TEST_F(S3ClientTest, CreatingTheBucketAgainIsDone) {
  // SetUpTestSuite has already created this bucket, so this is the second request for the same
  // name.
  EXPECT_NO_THROW(client_->createBucket());
}

TEST_F(S3ClientTest, CorsLetsTheAllowedOriginReadRanges) {
  const std::string origin = "https://receive.example";
  client_->putBucketCors(origin);
  const std::string key = newKey();
  const std::string uploadId = client_->createMultipartUpload(key);
  const auto etags = uploadParts(key, uploadId, {randomData(100)});
  client_->completeMultipartUpload(key, uploadId, etags);
  const Url url = splitUrl(client_->presignGet(key, now() + 300));
  httplib::Client http(url.origin);

  // The browser's preflight of a GET with a Range header.
  auto preflight = [&](const std::string& from) {
    // The URL was signed for GET, yet the preflight passes: the store answers OPTIONS from the
    // bucket's CORS rules.
    return http.Options(url.target.c_str(), {{"Origin", from},
                                             {"Access-Control-Request-Method", "GET"},
                                             {"Access-Control-Request-Headers", "range"}});
  };
  auto allowed = preflight(origin);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), origin);
  // Header names are compared in lower case because the store may spell them with capitals.
  EXPECT_NE(lower(allowed->get_header_value("Access-Control-Allow-Headers")).find("range"), std::string::npos);
  auto other = preflight("https://elsewhere.example");
  ASSERT_TRUE(other);
  // An absent header reads as an empty string, and its absence is what makes a browser block the
  // other origin.
  EXPECT_EQ(other->get_header_value("Access-Control-Allow-Origin"), "");

  auto ranged = http.Get(url.target.c_str(), {{"Origin", origin}, {"Range", "bytes=0-9"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->get_header_value("Access-Control-Allow-Origin"), origin);
  // A script reading a response from another origin sees few headers beyond those named here;
  // without content-range and etag in the list the page could not read them.
  const std::string exposed = lower(ranged->get_header_value("Access-Control-Expose-Headers"));
  for (const char* header : {"content-range", "etag", "content-length"})
    EXPECT_NE(exposed.find(header), std::string::npos) << header << " not in " << exposed;
  client_->deleteObject(key);
}

TEST_F(S3ClientTest, LifecycleExpiresObjectsAndAbortsUploads) {
  client_->putBucketLifecycle(3);
  // Zero days is refused with an exception, and the rule of 3 days set above stays in force, as
  // the answer read below shows.
  EXPECT_THROW(client_->putBucketLifecycle(0), std::invalid_argument);

  // Read back with a GET signed here, since the service itself never reads it.
  const S3Config& c = *config_;
  const Url origin = splitUrl(c.endpoint + "/");
  sigv4::Request request;
  request.method = "GET";
  request.path = "/" + c.bucket;
  request.query = {{"lifecycle", ""}};
  // A GET has no body, so the hash signed is that of the empty string.
  request.payloadHash = hex(sha256(""));
  // One timestamp serves the header and the signature; two readings of the clock could fall in
  // different seconds and break the match.
  const std::string date = sigv4::amzDate(now());
  // The host is signed without its scheme, as the HTTP client will send it. It is missing from the
  // headers below because the client adds it itself.
  request.headers = {{"host", origin.origin.substr(origin.origin.find("://") + 3)},
                     {"x-amz-date", date},
                     {"x-amz-content-sha256", request.payloadHash}};
  httplib::Headers headers = {
      {"x-amz-date", date},
      {"x-amz-content-sha256", request.payloadHash},
      {"Authorization", sigv4::authorization(request, {c.accessKey, c.secretKey, c.region}, date)}};
  httplib::Client http(origin.origin);
  // The query is written "lifecycle=", with the equals sign, to agree with the empty value that
  // was signed.
  auto answer = http.Get(("/" + c.bucket + "?lifecycle=").c_str(), headers);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_buffer(answer->body.data(), answer->body.size()));
  // pugixml answers a missing node with an empty one, so an unexpected document fails the
  // comparisons below without a crash.
  const auto rule = xml.child("LifecycleConfiguration").child("Rule");
  EXPECT_STREQ(rule.child_value("Status"), "Enabled");
  EXPECT_STREQ(rule.child("Expiration").child_value("Days"), "3");
  EXPECT_STREQ(rule.child("AbortIncompleteMultipartUpload").child_value("DaysAfterInitiation"), "3");
}

TEST_F(S3ClientTest, WrongSecretIsRefusedWithACodeAndWithoutTheSecret) {
  S3Config wrong = *config_;
  // The access key stays right, so the store knows the account and refuses the signature. The
  // random tail makes the secret easy to look for in the error text.
  wrong.secretKey = "not-the-secret-" + hex(randomBytes(8));
  try {
    S3Client(wrong).createMultipartUpload(newKey());
    FAIL() << "a wrong secret was accepted";
  } catch (const S3Error& error) {
    const std::string text = error.what();
    EXPECT_EQ(error.code(), "SignatureDoesNotMatch");
    EXPECT_EQ(error.status(), 403);
    EXPECT_NE(text.find("The object store at " + wrong.endpoint + " refused CreateMultipartUpload"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(wrong.secretKey), std::string::npos) << text;
  }
}

// Many service workers sharing one client.
TEST_F(S3ClientTest, OneClientServesManyThreads) {
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::set<std::string> uploads;
  std::atomic<int> failures = 0;
  // Eight threads start four uploads each, so 32 distinct ids are expected; an id handed out twice
  // would make the set smaller.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      try {
        for (int i = 0; i < 4; ++i) {
          const std::string key = newKey();
          const std::string id = client_->createMultipartUpload(key);
          {
            // The lock covers just the set. The client is called outside it, so that the calls of
            // different threads can overlap.
            std::lock_guard lock(mutex);
            uploads.insert(id);
          }
          client_->abortMultipartUpload(key, id);
        }
      } catch (const std::exception&) {
        // An exception leaving a thread's function would end the whole process, so it is counted
        // here and checked after the join.
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(uploads.size(), 32u);
}

// A listening socket that never answers: connections succeed and hang.
class SilentListener {
 public:
  SilentListener() {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves its port at 0, which lets the system choose a free one;
    // getsockname then reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // accept() is never called: the kernel completes connections for a listening socket by itself,
    // so a client connects, sends its request and waits.
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(_fd, 8) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen on loopback");
    // The port comes back in network byte order and is turned into the host's.
    _port = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(_fd); }
  int port() const { return _port; }

 private:
  int _fd;
  int _port;
};

TEST(S3ClientUnreachable, NoStoreOrASilentOneSaysSoWithoutTheSecret) {
  // Stays open through the whole test, so the closed port picked next cannot be the same one.
  SilentListener silent;
  // A port with nobody listening: a closed listener's.
  int closedPort;
  { closedPort = SilentListener().port(); }
  struct Case {
    std::string endpoint;
    std::string sentence;
  };
  for (const Case& c : {Case{"http://127.0.0.1:" + std::to_string(closedPort), "cannot be reached"},
                        Case{"http://127.0.0.1:" + std::to_string(silent.port()), "did not answer CreateMultipartUpload"}}) {
    SCOPED_TRACE(c.endpoint);
    S3Config config{c.endpoint, "default", "bucket", "AKIDEXAMPLE", "secret-" + hex(randomBytes(8))};
    // Bounds the wait for the silent listener, which would otherwise last as long as the config's
    // default timeout.
    config.timeoutMs = 500;
    try {
      S3Client(config).createMultipartUpload("k");
      FAIL() << "no store answered, yet the call returned";
    } catch (const S3Error& error) {
      const std::string text = error.what();
      // Both a refused connection and a missing answer count as unreachable; the sentence tells
      // them apart.
      EXPECT_TRUE(error.unreachable());
      EXPECT_NE(text.find("The object store at " + c.endpoint + " " + c.sentence), std::string::npos) << text;
      EXPECT_EQ(text.find(config.secretKey), std::string::npos) << text;
    }
  }
}

TEST(S3ClientConfig, EndpointMustBeSchemeHostAndPort) {
  // In order: no scheme, a scheme other than http or https, no host, a path behind the host, and a
  // user with a password. The constructor throws, before any request is made.
  for (const char* endpoint : {"127.0.0.1:7480", "ftp://store", "http://", "http://store/prefix", "http://u:p@store"})
    EXPECT_THROW(S3Client({endpoint, "r", "b", "a", "s"}), std::invalid_argument) << endpoint;
  // Presigned URLs carry the host as clients send it: without the scheme's own port.
  for (const auto& [endpoint, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"https://S3.Example.com:443/", "https://s3.example.com/b/k?"},
           {"http://store:80", "http://store/b/k?"},
           {"http://store:9000", "http://store:9000/b/k?"}}) {
    // Signed at 1000 to expire at 2000, a lifetime within the limits, and no store is contacted.
    // The host comes out in lower case, ports 443 and 80 vanish under their own schemes, 9000
    // stays, and a closing slash on the endpoint is not doubled.
    const std::string url = S3Client({endpoint, "r", "b", "a", "s"}).presignGet("k", 2000, 1000);
    EXPECT_EQ(url.substr(0, prefix.size()), prefix) << endpoint;
  }
}

}  // namespace
}  // namespace kavro::server
