#pragma once
// A reference server on 127.0.0.1 (any free port) over a fresh data folder, with a clock
// the test moves, two accounts, and helpers that speak the transfer API.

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

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Extra options for one test, applied by startServer().
  virtual void configure(ServerOptions&) {}
  void startServer();
  void stopServer();

  httplib::Client& client() { return *_client; }
  // Path and query of a full URL.
  std::string local(const std::string& url) const;

  httplib::Result post(const std::string& path, const nlohmann::json& body, const httplib::Headers& headers = {});
  // Creates a transfer; fails the test unless the answer is 201.
  nlohmann::json create(int64_t plainSize, const std::string& deviceId = "device-A", const httplib::Headers& headers = {});
  httplib::Result put(const std::string& url, const std::string& body);
  // Uploads every part of `file` through the created transfer's URLs; returns the ETags.
  std::map<int64_t, std::string> uploadAll(const nlohmann::json& created, const std::string& file);
  httplib::Result complete(const nlohmann::json& created, const std::map<int64_t, std::string>& etags,
                           const std::string& ownerToken = {});
  static httplib::Headers owner(const std::string& token) { return {{"X-Owner-Token", token}}; }
  static httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  std::string login(const std::string& email, const std::string& password, const std::string& deviceId = "dev-1");

  std::filesystem::path dataDir;
  std::atomic<int64_t> now{1'700'000'000};
  std::unique_ptr<TransferServer> server;

 private:
  std::unique_ptr<httplib::Client> _client;
};

}  // namespace kavro::server::test
