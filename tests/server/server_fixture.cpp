/*
 * Runs a service inside the test process for each test and talks to it over loopback HTTP. SetUp
 * prepares the store and accounts, then startServer builds the server and its client from
 * serverOptions. A transfer passes through create, uploadAll and complete, the ETags of the second
 * feeding the third. The server's clock reads `now`, so a test moves time by changing it. The data
 * folder, bucket and database URL outlive a server, so stopServer followed by startServer restarts
 * over the same data.
 */
#include "server_fixture.h"

#include "database.h"
#include "s3_client.h"
#include "disk.h"

#include <cstdlib>

namespace kavro::server::test {

nlohmann::json createBody(int64_t plainSize, const std::string& deviceId) {
  // Rounds up, and gives an empty file one chunk. For 9 MiB with 8 MiB chunks the count is 2 and
  // the sealed size 9437184 + 2 * 16 = 9437216.
  int64_t count = plainSize == 0 ? 1 : (plainSize + kChunk - 1) / kChunk;
  int64_t cipher = plainSize + 16 * count;
  nlohmann::ordered_json manifest{{"v", 1},
                                  {"id", b64u(randomBytes(16))},
                                  {"chunkSize", kChunk},
                                  {"chunkCount", count},
                                  {"cipherSize", cipher},
                                  {"meta", b64u(randomBytes(120))}};
  return nlohmann::ordered_json{{"chunkSize", kChunk},
                                {"chunkCount", count},
                                {"cipherSize", cipher},
                                {"manifest", manifest},
                                {"deviceId", deviceId}};
}

int64_t partSize(int64_t plainSize, int64_t n) {
  int64_t rest = plainSize - (n - 1) * kChunk;
  // For a 9 MiB file, part 1 is 8388608 + 16 bytes and part 2 is 1048576 + 16. An empty file's
  // part 1 is 16. `n` must lie within the chunk count, or `rest` drops to zero or below.
  return std::min(rest, kChunk) + 16;
}

std::string bytes(int64_t size, int seed) {
  std::string out(size_t(size), '\0');
  uint32_t x = uint32_t(seed) * 2654435761u + 1;
  for (auto& c : out) {
    // Unsigned arithmetic wraps, so the same seed gives the same bytes everywhere, and a shorter
    // result is a prefix of a longer one. The top byte is used because the low bits of such a
    // generator repeat quickly.
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  return out;
}

bool onS3() {
  const char* store = std::getenv("KAVRO_TEST_STORE");
  return store && std::string(store) == "s3";
}

namespace {
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) {
    // ADD_FAILURE records the failure and carries on, which a function returning a value needs:
    // the fatal assertions only work where the return type is void.
    ADD_FAILURE() << name << " is not set: run this suite on S3 through ctest, which starts Ceph and PostgreSQL.";
    return {};
  }
  return value;
}

// A bucket of the test store.
S3Config testStore(const std::string& bucket) {
  S3Config config;
  config.endpoint = environment("KAVRO_S3_ENDPOINT");
  config.region = environment("KAVRO_S3_REGION");
  config.accessKey = environment("AWS_ACCESS_KEY_ID");
  config.secretKey = environment("AWS_SECRET_ACCESS_KEY");
  config.bucket = bucket;
  return config;
}
}  // namespace

void ServerTest::SetUp() {
  if (onS3()) {
    std::string suffix = hex(randomBytes(6));
    bucket = "kavro-test-" + suffix;
    const std::string schema = "t_" + suffix;
    const std::string base = environment("KAVRO_TEST_POSTGRES_URL");
    // The schema has to exist before the server connects. Its "t_" prefix keeps the unquoted name
    // from starting with a digit, as bare hex could.
    openPostgres(base)->transaction([&](SqlTransaction& tx) { tx.execute("CREATE SCHEMA " + schema); });
    // Makes each connection opened with this URL work in the test's schema by default. The inner
    // "=" is written %3D because it sits inside a parameter's value.
    databaseUrl = base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
  }
  dataDir = std::filesystem::temp_directory_path() / ("kavro-server-test-" + hex(randomBytes(6)));
  ensureDirectory(dataDir);
  writeFileAtomic(dataDir / "accounts.json", R"([
    {"email": "Plus@Example.com", "password": "plus secret", "plan": "plus"},
    {"email": "free@example.com", "password": "free secret", "plan": "free"}
  ])");
  startServer();
}

void ServerTest::TearDown() {
  // Whatever a test left in the bucket goes, as the service's sweep deletes it: the test
  // store keeps objects in memory.
  if (server && onS3()) {
    // Jumps 400 days ahead so that the sweep finds the transfers expired. This needs a live
    // server, hence before stopServer, and is skipped if the test already stopped it.
    now += 400LL * 86400;
    server->storage().sweep();
  }
  stopServer();
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of TearDown.
  std::filesystem::remove_all(dataDir, ec);
}

ServerOptions ServerTest::serverOptions() {
  ServerOptions options;
  options.port = 0;
  options.dataDir = dataDir / "data";
  options.accountsFile = dataDir / "accounts.json";
  options.quiet = true;
  options.maxDevices = 2;
  // Test files are small: no test but the reserve's own may depend on how full the disk is.
  options.diskReserveBytes = 0;
  // Captures the fixture itself, so the server must not outlive it. `now` is atomic because server
  // threads may read it while the test changes it.
  options.clock = [this] { return now.load(); };
  if (onS3()) {
    options.storage = ServerOptions::Storage::s3;
    options.s3 = testStore(bucket);
    options.databaseUrl = databaseUrl;
  }
  // Comes last so that a test can override any option set above.
  configure(options);
  return options;
}

void ServerTest::startServer() {
  server = std::make_unique<TransferServer>(serverOptions());
  int port = server->start();
  // Port 0 lets the system pick, so a restart usually changes the port and the client must be
  // rebuilt with it.
  _client = std::make_unique<httplib::Client>("127.0.0.1", port);
  _client->set_read_timeout(30);
}

void ServerTest::stopServer() {
  // After this, client() has nothing to dereference until startServer runs again.
  _client.reset();
  server.reset();
}

std::string ServerTest::local(const std::string& url) const {
  // URLs handed out before a restart name the old port; the path is what counts.
  auto scheme = url.find("://");
  EXPECT_NE(scheme, std::string::npos) << url;
  return url.substr(url.find('/', scheme + 3));
}

httplib::Result ServerTest::post(const std::string& path, const nlohmann::json& body, const httplib::Headers& headers) {
  return client().Post(path.c_str(), headers, body.dump(), "application/json");
}

nlohmann::json ServerTest::create(int64_t plainSize, const std::string& deviceId, const httplib::Headers& headers) {
  auto r = post("/v1/transfers", createBody(plainSize, deviceId), headers);
  EXPECT_TRUE(r);
  // EXPECT_TRUE does not stop the test, so this guard keeps the lines below from dereferencing a
  // missing answer.
  if (!r) return {};
  EXPECT_EQ(r->status, 201) << r->body;
  return nlohmann::json::parse(r->body);
}

httplib::Result ServerTest::put(const std::string& url, const std::string& body) {
  if (!onS3()) return client().Put(local(url).c_str(), body, "application/octet-stream");
  return clientFor(url)->Put(local(url).c_str(), body, "application/octet-stream");
}

std::unique_ptr<httplib::Client> ServerTest::clientFor(const std::string& url) const {
  auto c = onS3() && url.rfind(server->publicBase(), 0) != 0
               ? std::make_unique<httplib::Client>(url.substr(0, url.find('/', url.find("://") + 3)))
               : std::make_unique<httplib::Client>("127.0.0.1", server->port());
  c->set_read_timeout(30);
  return c;
}

bool ServerTest::stored(const std::string& id) const {
  if (!onS3()) return std::filesystem::exists(dataDir / "data/transfers" / id);
  return S3Client(testStore(bucket)).headObject(id).has_value();
}

std::map<int64_t, std::string> ServerTest::uploadAll(const nlohmann::json& created, const std::string& file) {
  std::map<int64_t, std::string> etags;
  for (const auto& part : created["parts"]) {
    int64_t n = part["n"];
    int64_t offset = (n - 1) * kChunk;
    // Nothing is encrypted: the part is its plain slice plus 16 bytes of value n, matching the
    // sealed size. For 9 MiB, part 2 is the last 1 MiB and sixteen bytes of 2. `file` must have
    // the size given to create.
    std::string sealed = file.substr(size_t(offset), size_t(partSize(int64_t(file.size()), n) - 16)) +
                         std::string(16, char(n));
    auto r = put(part["url"], sealed);
    EXPECT_TRUE(r);
    if (!r) continue;
    EXPECT_EQ(r->status, 200) << r->body;
    etags[n] = r->get_header_value("ETag");
  }
  return etags;
}

httplib::Result ServerTest::complete(const nlohmann::json& created, const std::map<int64_t, std::string>& etags,
                                     const std::string& ownerToken) {
  nlohmann::json parts = nlohmann::json::array();
  // The map iterates by ascending part number, the order S3 requires when completing a multipart
  // upload.
  for (const auto& [n, etag] : etags) parts.push_back({{"n", n}, {"etag", etag}});
  std::string id = created["id"];
  // An empty token means the transfer's real one; pass another to try a foreign owner.
  return post("/v1/transfers/" + id + "/complete", {{"parts", parts}},
              owner(ownerToken.empty() ? created["ownerToken"].get<std::string>() : ownerToken));
}

std::string ServerTest::login(const std::string& email, const std::string& password, const std::string& deviceId) {
  auto r = post("/api/login", {{"email", email},
                               {"password", password},
                               {"device_id", deviceId},
                               {"device_name", "KAVROFerrow"},
                               {"device_type", "desktop"},
                               {"platform", "macos"}});
  EXPECT_TRUE(r);
  if (!r || r->status != 200) {
    ADD_FAILURE() << "login failed: " << (r ? r->body : "no answer");
    return {};
  }
  return nlohmann::json::parse(r->body)["access_token"];
}

}  // namespace kavro::server::test
