#pragma once
// A reference server on 127.0.0.1 (any free port) over a fresh data folder, with a clock
// the test moves, two accounts, and helpers that speak the transfer API.
//
// With KAVRO_TEST_STORE=s3 the same tests run against the scaled-out service: parts in a
// bucket of the test Ceph (KAVRO_S3_ENDPOINT, KAVRO_S3_REGION, AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY) and records in the test PostgreSQL (KAVRO_TEST_POSTGRES_URL), each
// test with a bucket and a schema of its own. Tests of what only the disk store does skip
// there, saying which test covers the bucket's side.

#include "codec.h"
#include "http_util.h"
#include "transfer_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace kavro::server::test {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kChunk = 8 * kMiB;

// A create-transfer request body for a file of `plainSize` bytes with a random id.
nlohmann::json createBody(int64_t plainSize, const std::string& deviceId = "device-A");
// Sealed size of part n (from 1) of a file of `plainSize` bytes.
int64_t partSize(int64_t plainSize, int64_t n);
// `size` bytes of a repeating pattern seeded by `seed`.
std::string bytes(int64_t size, int seed = 1);

// Whether this run keeps parts in a bucket and records in PostgreSQL.
bool onS3();
#define KAVRO_DISK_ONLY(why)            \
  if (::kavro::server::test::onS3()) { \
    GTEST_SKIP() << (why);              \
  }

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Extra options for one test, applied by startServer().
  virtual void configure(ServerOptions&) {}
  // The options startServer() starts with; another server started with them shares this
  // one's database, store and signing key, as processes of one service do.
  ServerOptions serverOptions();
  void startServer();
  void stopServer();

  httplib::Client& client() { return *_client; }
  // Path and query of a full URL.
  std::string local(const std::string& url) const;

  httplib::Result post(const std::string& path, const nlohmann::json& body, const httplib::Headers& headers = {});
  // Creates a transfer; fails the test unless the answer is 201.
  nlohmann::json create(int64_t plainSize, const std::string& deviceId = "device-A", const httplib::Headers& headers = {});
  httplib::Result put(const std::string& url, const std::string& body);
  // A client of the service or of the store, whichever `url` names.
  std::unique_ptr<httplib::Client> clientFor(const std::string& url) const;
  // Whether the service still holds bytes of the transfer (on S3: its completed object).
  bool stored(const std::string& id) const;
  // Uploads every part of `file` through the created transfer's URLs; returns the ETags.
  std::map<int64_t, std::string> uploadAll(const nlohmann::json& created, const std::string& file);
  httplib::Result complete(const nlohmann::json& created, const std::map<int64_t, std::string>& etags,
                           const std::string& ownerToken = {});
  static httplib::Headers owner(const std::string& token) { return {{"X-Owner-Token", token}}; }
  static httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  std::string login(const std::string& email, const std::string& password, const std::string& deviceId = "dev-1");

  std::filesystem::path dataDir;
  std::string bucket;          // on S3: this test's bucket
  std::string databaseUrl;     // on S3: this test's schema in the test PostgreSQL
  std::atomic<int64_t> now{1'700'000'000};
  std::unique_ptr<TransferServer> server;

 private:
  std::unique_ptr<httplib::Client> _client;
};

}  // namespace kavro::server::test
