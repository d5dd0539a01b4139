// What the receiving page fetches: the page itself, its scripts, the manifest and the
// sealed parts, and the answers for links that no longer lead anywhere.

#include "disk.h"
#include "server_fixture.h"
#include "static_assets.h"

namespace kavro::server::test {
namespace {

using nlohmann::json;

// Follows a transfer from upload to download as the receiving page sees it, and checks how links
// answer before completion, after revocation and after expiry. A transfer is created, its parts
// are uploaded and it is then completed; the manifest and parts are served only after that last
// step. Expiry is reached by moving the fixture's clock, now. The later tests cover the page
// itself, its headers and assets, and how a script is compressed and revalidated by ETag, using a
// web folder that the test can rewrite.
TEST_F(ServerTest, ManifestIsServedOnlyOnceTheUploadIsComplete) {
  auto body = createBody(kChunk + 1);
  auto r = post("/v1/transfers", body);
  ASSERT_EQ(r->status, 201);
  auto created = json::parse(r->body);
  std::string id = created["id"];
  auto etags = uploadAll(created, bytes(kChunk + 1));

  // All bytes are uploaded here, but without the completing call the transfer still answers 409.
  auto early = client().Get(("/t/" + id + "/manifest").c_str());
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 409);
  EXPECT_EQ(json::parse(early->body)["error"], "not_ready");
  EXPECT_EQ(client().Get(("/t/" + id + "/parts/1").c_str())->status, 409);

  ASSERT_EQ(complete(created, etags)->status, 200);
  auto manifest = client().Get(("/t/" + id + "/manifest").c_str());
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->status, 200);
  auto m = json::parse(manifest->body);
  // These fields come back as the sender gave them at creation; expiresAt, checked below, is the
  // server's own and is compared with its answer to the creation.
  for (const char* key : {"v", "id", "chunkSize", "chunkCount", "cipherSize", "meta"})
    EXPECT_EQ(m[key], body["manifest"][key]) << key;
  EXPECT_EQ(m["expiresAt"], created["expiresAt"]);

  // Parts count from 1, and kChunk + 1 bytes make two of them, so 0 and 3 are the nearest numbers
  // outside.
  for (const char* part : {"/parts/0", "/parts/3"}) {
    auto none = client().Get(("/t/" + id + part).c_str());
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404) << part;
  }
}

TEST_F(ServerTest, PartDownloadResumesWithARange) {
  auto created = create(1000);
  std::string file = bytes(1000, 3);
  ASSERT_EQ(complete(created, uploadAll(created, file))->status, 200);
  auto r = client().Get(("/t/" + created["id"].get<std::string>() + "/parts/1").c_str(), {{"Range", "bytes=600-"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->get_header_value("Content-Range"), "bytes 600-1015/1016");
  // The stored part is the 1000 bytes of the file and 16 bytes of value 1, 1016 in all. From
  // offset 600 that leaves 400 + 16 = 416 bytes, numbered 600 to 1015.
  EXPECT_TRUE(r->body == file.substr(600) + std::string(16, '\1'));
}

// A list of ranges, overlapping or not, could ask for the part many times over in one
// small request; only a single range is honoured, and never beyond the part's end.
TEST_F(ServerTest, PartRangesNeverAmplifyThePart) {
  auto created = create(1000);
  std::string file = bytes(1000, 4);
  ASSERT_EQ(complete(created, uploadAll(created, file))->status, 200);
  std::string part = file + std::string(16, '\1');  // 1016 sealed bytes
  std::string repeated = "bytes=";
  // Each round adds 7 characters, so the header value is about 5 KB long; answered in full it
  // would ask for 740 * 1016 = 751,840 bytes.
  for (int i = 0; i < 740; ++i) repeated += "0-1015,";
  repeated.pop_back();
  // A short list is ignored and the whole part sent with 200. A single range is cut at the last
  // byte, 1015. A suffix counts from the end: -100 starts at 1016 - 100 = 916, and -5000, longer
  // than the part, starts at 0. A start of 1016 is one past the end, hence 416.
  struct Case {
    std::string range;
    int status;
    std::string contentRange;  // empty: none expected
    std::string body;
  } cases[] = {
      // A list as long as this one is refused before the library parses it.
      {repeated, 416, "", ""},
      {"bytes=0-99,50-149", 200, "", part},
      {"bytes=0-8388623", 206, "bytes 0-1015/1016", part},
      {"bytes=1000-2000", 206, "bytes 1000-1015/1016", part.substr(1000)},
      {"bytes=-100", 206, "bytes 916-1015/1016", part.substr(916)},
      {"bytes=-5000", 206, "bytes 0-1015/1016", part},
      {"bytes=1016-", 416, "bytes */1016", ""},
  };
  std::string path = "/t/" + created["id"].get<std::string>() + "/parts/1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.substr(0, 40));
    auto r = client().Get(path.c_str(), {{"Range", c.range}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // An absent header reads as an empty string, so the empty contentRange checks that none was
    // sent.
    EXPECT_EQ(r->get_header_value("Content-Range"), c.contentRange);
    if (c.status != 416) {
      EXPECT_TRUE(r->body == c.body) << r->body.size() << " bytes";
    }
    // This bound holds for the 416 answers too, whose bodies are not compared above.
    EXPECT_LE(r->body.size(), part.size());
  }
}

TEST_F(ServerTest, GoneLinksSayWhy) {
  // An id that was never handed out gets 404, while one that existed and ended gets 410 with its
  // reason.
  auto unknown = client().Get(("/t/" + b64u(randomBytes(16)) + "/manifest").c_str());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(json::parse(unknown->body)["error"], "not_found");

  auto revoked = create(5, "a");
  ASSERT_EQ(complete(revoked, uploadAll(revoked, bytes(5)))->status, 200);
  std::string revokedId = revoked["id"];
  ASSERT_EQ(client().Delete(("/v1/transfers/" + revokedId).c_str(), owner(revoked["ownerToken"]))->status, 200);

  auto expiring = create(5, "b");
  ASSERT_EQ(complete(expiring, uploadAll(expiring, bytes(5)))->status, 200);
  std::string expiringId = expiring["id"];
  now += 7 * 86400;
  // The periodic sweep deletes an expired transfer without anyone touching it.
  server->storage().sweep();
  // The folder is gone, yet the reason is still answered below, so it cannot be kept in that
  // folder.
  EXPECT_FALSE(std::filesystem::exists(dataDir / "data/transfers" / expiringId));

  stopServer();  // the reasons survive a restart
  startServer();
  // The revoked transfer has passed its expiry time as well by now, and still answers "revoked":
  // the first reason stays.
  for (const auto& [id, reason] : {std::pair{revokedId, "revoked"}, {expiringId, "expired"}}) {
    for (const std::string path : {"/manifest", "/parts/1"}) {
      auto r = client().Get(("/t/" + id + path).c_str());
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 410) << reason << path;
      EXPECT_EQ(json::parse(r->body)["error"], reason) << path;
    }
  }
}

TEST_F(ServerTest, AnExpiredTransferIsDeletedWhenTouched) {
  auto created = create(5);
  std::string id = created["id"];
  ASSERT_EQ(complete(created, uploadAll(created, bytes(5)))->status, 200);
  // The last second of the seven days still serves; the next one, at exactly 7 * 86400, does not.
  now += 7 * 86400 - 1;
  EXPECT_EQ(client().Get(("/t/" + id + "/manifest").c_str())->status, 200);
  now += 1;
  auto r = client().Get(("/t/" + id + "/manifest").c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 410);
  // No sweep is called in this test; the refused request is what removes the folder.
  EXPECT_FALSE(std::filesystem::exists(dataDir / "data/transfers" / id));
}

TEST_F(ServerTest, LinkOpensThePageWithItsScriptsFromThisServer) {
  // The id is random, yet the page opens: it is served without regard to whether the transfer
  // exists, which the page learns from the manifest request.
  auto page = client().Get(("/t/" + b64u(randomBytes(16))).c_str());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  std::string csp = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("connect-src 'self'"), std::string::npos);
  EXPECT_NE(csp.find("'sha256-"), std::string::npos) << "the import map must be allowed by its hash";
  // Keeps the transfer's link out of the Referer header of requests the page makes.
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page->body.find("//cdn"), std::string::npos);

  for (const char* asset : {"/assets/receive.js", "/assets/receive.css", "/assets/libsodium-wrappers.mjs",
                            "/assets/libsodium-sumo.mjs"}) {
    auto r = client().Get(asset);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << asset << " (run scripts/setup to install the page's packages)";
  }
  // A path climbing out of the assets folder is answered like a missing file.
  EXPECT_EQ(client().Get("/assets/../CMakeLists.txt")->status, 404);
}


// The page's scripts from a web folder of the test's own, so that one can change.
class AssetTest : public ServerTest {
 protected:
  // Reads script, which is initialised after the base class is constructed, so the fixture must
  // not call this from its constructor.
  void configure(ServerOptions& options) override {
    options.webDir = dataDir / "web";
    ensureDirectory(options.webDir);
    writeFileAtomic(options.webDir / "receive.js", script);
  }
  httplib::Result get(const httplib::Headers& headers) {
    return client().Get("/assets/receive.js", headers);
  }

  // 4024 bytes, nearly all one letter, so gzip easily brings it below the quarter, 1006 bytes,
  // that the test asks for.
  std::string script = "// " + std::string(4000, 'x') + "\nconsole.log('one');\n";
};

TEST_F(AssetTest, ScriptsAreCompressedOnceRevalidatedByETagAndFreshOnceChanged) {
  auto packed = get({{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(packed);
  ASSERT_EQ(packed->status, 200);
  EXPECT_EQ(packed->get_header_value("Content-Encoding"), "gzip");
  // The client unpacks the body but leaves this header alone, so it still tells the size that was
  // sent.
  EXPECT_LT(std::stoll(packed->get_header_value("Content-Length")), int64_t(script.size()) / 4);
  EXPECT_EQ(packed->body, script);  // the client unpacks it
  EXPECT_EQ(packed->get_header_value("Vary"), "Accept-Encoding");
  const std::string etag = packed->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());

  // A weight of 0 forbids gzip, and although br is accepted the server answers with the plain
  // script.
  auto plain = get({{"Accept-Encoding", "gzip;q=0, br"}});
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_EQ(plain->body, script);
  const std::string plainEtag = plain->get_header_value("ETag");
  EXPECT_FALSE(plainEtag.empty());
  EXPECT_NE(plainEtag, etag) << "each encoding is a representation with a tag of its own";
  // A tag confirms only its own encoding: a cache holding the gzip body must not have it
  // confirmed for a client that takes the plain one, nor the other way round.
  EXPECT_EQ(get({{"If-None-Match", etag}, {"Accept-Encoding", "identity"}})->status, 200);
  EXPECT_EQ(get({{"If-None-Match", plainEtag}, {"Accept-Encoding", "identity"}})->status, 304);
  EXPECT_EQ(get({{"If-None-Match", plainEtag}, {"Accept-Encoding", "gzip"}})->status, 200);

  EXPECT_EQ(get({{"If-None-Match", plainEtag}})->status, 304);
  // If-None-Match may list several tags; one that matches is enough for a 304.
  EXPECT_EQ(get({{"If-None-Match", "\"other\", " + etag}, {"Accept-Encoding", "gzip"}})->status, 304);
  EXPECT_EQ(get({{"If-None-Match", "\"other\""}})->status, 200);

  // The file changes under the running server, which must notice it without a restart; the old tag
  // then no longer confirms anything.
  script = "console.log('two');\n";
  writeFileAtomic(dataDir / "web" / "receive.js", script);
  auto fresh = get({{"If-None-Match", etag}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(fresh->status, 200);
  EXPECT_EQ(fresh->body, script);
  EXPECT_NE(fresh->get_header_value("ETag"), etag);
  EXPECT_FALSE(fresh->has_header("Content-Encoding")) << "too small to gain from gzip";

  // Once the file is gone the server answers 404 instead of serving a copy it prepared earlier.
  std::filesystem::remove(dataDir / "web" / "receive.js");
  EXPECT_EQ(get({})->status, 404);
}

TEST(AcceptEncoding, GzipOnlyWhereAcceptedWithAWeightAboveZero) {
  // Names match whatever their case, and x-gzip counts as gzip. A star covers gzip only where gzip
  // is not named itself, so "gzip;q=0, *" refuses it. The whole name must match, which rules out
  // "gzipped".
  const std::pair<const char*, bool> cases[] = {
      {"gzip", true},
      {"GZip", true},
      {"deflate, gzip;q=0.5", true},
      {"br , x-gzip", true},
      {"*", true},
      {"identity, *;q=0.1", true},
      {"", false},
      {"br", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"gzipped", false},
  };
  for (const auto& [header, accepted] : cases) EXPECT_EQ(acceptsGzip(header), accepted) << header;
}

}  // namespace
}  // namespace kavro::server::test
