// Presigned part uploads, their refusals, completion and what survives a restart.

#include "server_fixture.h"

#include "disk.h"
#include "url_signer.h"

#include <future>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro::server::test {
namespace {

using nlohmann::json;

// Declared ahead of its body because expectedEtag() needs it for the S3 case.
std::string md5Etag(const std::string& body);

// Computed in one go, apart from the service's streaming digest; an S3 store answers MD5.
std::string expectedEtag(const std::string& body) {
  if (onS3()) return md5Etag(body);
  XXH128_canonical_t canonical;
  // The canonical form has a fixed big-endian byte order, so the hex text is the same on every
  // host. Its 16 bytes become 32 digits between quotes.
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(body.data(), body.size()));
  return "\"" + hex(std::string_view(reinterpret_cast<const char*>(canonical.digest), 16)) + "\"";
}

// What versions before the current ETag answered for a part.
std::string md5Etag(const std::string& body) {
  Md5Stream md5;
  md5.update(body.data(), body.size());
  return "\"" + md5.hexDigest() + "\"";
}

// A connection to the service on 127.0.0.1 whose reads give up after `seconds`; -1 when
// it cannot be made.
int connectLoopback(int port, int seconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Sends only the head of a PUT that expects "100 Continue" and returns the status of the
// first answer: 100 when the server wants the body, else its refusal.
int headersOnlyPut(int port, const std::string& target, int64_t length) {
  const int fd = connectLoopback(port, 10);
  if (fd < 0) return -1;
  std::string head = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
                     "\r\nExpect: 100-continue\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char buffer[64] = {};
  ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
  ::close(fd);
  int status = -1;
  if (n > 12) std::sscanf(buffer, "HTTP/1.1 %d", &status);
  return status;
}

// The stored sealed part n, as the receiving page fetches it.
std::string download(httplib::Client& c, const std::string& id, int64_t n) {
  auto r = c.Get(("/t/" + id + "/parts/" + std::to_string(n)).c_str());
  // ASSERT_TRUE needs a function that returns void, so a missing answer is only recorded here and
  // the next line keeps r from being dereferenced.
  EXPECT_TRUE(r);
  if (!r) return {};
  EXPECT_EQ(r->status, 200) << r->body;
  return r->body;
}

// A file of up to one chunk, even an empty one, makes one part, and a single byte more makes two.
// A sealed part is its slice of the file plus 16 bytes; the tests fill those with the part number,
// as the service stores sealed bytes without opening them.
TEST_F(ServerTest, PartsRoundTripAtTheSizeBoundaries) {
  for (int64_t size : {int64_t(0), int64_t(1), kChunk, kChunk + 1}) {
    SCOPED_TRACE(size);
    auto created = create(size, "device-" + std::to_string(size));
    std::string id = created["id"];
    std::string file = bytes(size, int(size));
    auto etags = uploadAll(created, file);
    ASSERT_EQ(int64_t(etags.size()), size <= kChunk ? 1 : 2);
    for (const auto& [n, etag] : etags) {
      // Part n starts at (n - 1) * kChunk, and partSize() counts the 16 sealing bytes, so they
      // come off to get the length of the slice. For kChunk + 1, part 2 starts at kChunk and holds
      // 17 - 16 = 1 byte of the file.
      EXPECT_EQ(etag, expectedEtag(file.substr(size_t((n - 1) * kChunk), size_t(partSize(size, n) - 16)) +
                              std::string(16, char(n))));
    }
    auto r = complete(created, etags);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // Completion must repeat the link handed out at creation, since the uploader may have shown it
    // already.
    EXPECT_EQ(json::parse(r->body)["link"], created["link"]);

    std::string joined;
    for (const auto& [n, etag] : etags) {
      std::string part = download(client(), id, n);
      EXPECT_EQ(int64_t(part.size()), partSize(size, n));
      // Without their last 16 bytes the parts must join to the file again; the one part of an
      // empty file is 16 bytes long and adds nothing.
      joined += part.substr(0, part.size() - 16);
    }
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte strings on a
    // mismatch.
    EXPECT_TRUE(joined == file);
  }
}

// The forged URLs start from one the server signed and change, swap or drop a single element, so
// each 403 points at the element that was checked. The same body is accepted through a fresh URL
// at the end.
TEST_F(ServerTest, ForgedAndExpiredPartUrlsAre403) {
  KAVRO_DISK_ONLY("A bucket checks its URLs by its own clock: S3ClientTest.ExpiredPresignedUrlsAreRefused.");
  auto created = create(kChunk + 1);
  std::string id = created["id"];
  std::string url = created["parts"][0]["url"];
  std::string body = bytes(partSize(kChunk + 1, 1));

  // The match keeps iterators into url, so url has to be a named string that stays unchanged until
  // the groups are copied out.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(url, m, std::regex("expires=(\\d+)&sig=([0-9a-f]+)")));
  std::string expires = m[1], sig = m[2];
  std::string flipped = sig;
  // Swaps the first digit for another hex digit: 'a' becomes 'b', anything else becomes 'a'. The
  // signature keeps its length and alphabet and is wrong only in value.
  flipped[0] = flipped[0] == 'a' ? 'b' : 'a';
  const std::string base = server->publicBase() + "/s/" + id;
  const std::vector<std::pair<std::string, std::string>> forged = {
      {"changed signature", base + "/1?expires=" + expires + "&sig=" + flipped},
      {"other part, same signature", base + "/2?expires=" + expires + "&sig=" + sig},
      {"later expiry, same signature", base + "/1?expires=" + std::to_string(std::stoll(expires) + 1) + "&sig=" + sig},
      {"no signature", base + "/1?expires=" + expires},
      {"no expiry", base + "/1?sig=" + sig},
  };
  for (const auto& [what, bad] : forged) {
    auto r = put(bad, body);
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 403) << what;
  }

  // Moves the service's clock, not the real one: 901 seconds later the URL from create() has
  // expired, without any waiting.
  now += 901;
  auto expired = put(url, body);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 403);

  // A fresh URL from the API works again.
  auto fresh = post("/v1/transfers/" + id + "/parts", {{"from", 1}, {"to", 1}}, owner(created["ownerToken"]));
  ASSERT_EQ(fresh->status, 200);
  // The answer lists only the range asked for, so parts[0] is part 1 because "from" was 1.
  auto ok = put(json::parse(fresh->body)["parts"][0]["url"], body);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
}

TEST_F(ServerTest, PartBodiesMustHaveTheirExactSize) {
  KAVRO_DISK_ONLY("A bucket refuses a body of another length itself: S3ClientTest.StoreRefusesAPartBodyOfAnotherLengthThanSigned.");
  auto created = create(kChunk + 100);
  std::string id = created["id"];
  std::string first = created["parts"][0]["url"], last = created["parts"][1]["url"];
  struct Case {
    std::string url;
    int64_t size;
    int status;
  };
  // The last part seals 100 bytes and must be 100 + 16 = 116 long: 117 is too large (413), 115 and
  // 0 are too short (400). The first must be kChunk + 16, so kChunk + 15 is one byte short.
  for (const Case& c : {Case{last, 116 + 1, 413}, Case{last, 115, 400}, Case{first, kChunk + 15, 400},
                        Case{last, 0, 400}}) {
    auto r = put(c.url, bytes(c.size));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.size << " " << r->body;
  }
  // A correctly signed URL for a part the transfer does not have.
  UrlSigner signer(*fromB64u(readFile(dataDir / "data/signing.key")));
  // Signed with the server's own key read from its data directory, and not yet expired, so only
  // the part number can be refused: kChunk + 100 bytes make two parts, and this asks for a third.
  int64_t expires = now + 60;
  auto beyond = put(server->publicBase() + "/s/" + id + "/3?expires=" + std::to_string(expires) +
                        "&sig=" + signer.sign("PUT", id, 3, expires),
                    bytes(16));
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 400);
  // The refusal must also leave no file behind, or a later look at the directory would find a part
  // that the transfer does not have.
  EXPECT_FALSE(std::filesystem::exists(dataDir / "data/transfers" / id / "3.part"));

  // A body beyond any part is refused from its headers, before it is sent.
  EXPECT_EQ(headersOnlyPut(server->port(), local(first), kChunk + 17), 413);
}

// Only the clock changes between the two calls, so the 403 comes from the expired URL. It has to
// arrive in place of "100 Continue", which spares the uploader sending a whole chunk in vain.
TEST_F(ServerTest, UploaderThatExpectsContinueHearsOfARefusalBeforeSendingTheBody) {
  KAVRO_DISK_ONLY("Parts go to the bucket, not to the service.");
  auto created = create(kChunk);
  std::string url = created["parts"][0]["url"];
  EXPECT_EQ(headersOnlyPut(server->port(), local(url), kChunk + 16), 100);
  now += 901;
  EXPECT_EQ(headersOnlyPut(server->port(), local(url), kChunk + 16), 403);
}

// Sends a PUT of `body` over a raw connection, `head` being its headers after the request
// line, in pieces of `piece` bytes with `pause` after each; returns the answer's head.
std::string rawPut(int port, const std::string& target, const std::string& head, const std::string& body,
                   size_t piece, std::chrono::milliseconds pause) {
  const int fd = connectLoopback(port, 20);
  if (fd < 0) return {};
  std::string start = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + head + "\r\n";
  ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  for (size_t at = 0; at < body.size(); at += piece) {
    const size_t n = std::min(piece, body.size() - at);
    if (::send(fd, body.data() + at, n, MSG_NOSIGNAL) != ssize_t(n)) break;
    std::this_thread::sleep_for(pause);
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; answer.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, size_t(n));
  ::close(fd);
  return answer;
}

// The service keeps a part's bytes as sent however its connection held the body on the way:
// in memory, handed to the worker while the rest still came, in a file (past the memory
// for bodies), or framed in chunks.
class PartBodyTest : public ServerTest {
 protected:
  void configure(ServerOptions& o) override {
    if (smallBuffers) o.connections.bufferBytes = kMiB;
  }
  bool smallBuffers = false;
};

TEST_F(PartBodyTest, APartIsStoredAsSentHoweverItsBodyArrives) {
  KAVRO_DISK_ONLY("Parts go to the bucket, not to the service.");
  using std::chrono::milliseconds;
  const int64_t plain = 3 * kMiB + 5;
  const std::string body = bytes(plain + 16, 9);
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 100'000) {
    const std::string piece = body.substr(at, 100'000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    const char* name;
    bool smallBuffers;
    std::string head, sent;
    size_t piece;
    milliseconds pause;
  };
  const Case cases[] = {
      {"at once", false, length, body, body.size(), milliseconds(0)},
      {"in slow pieces", false, length, body, 256 * 1024, milliseconds(20)},
      {"past the memory for bodies", true, length, body, 512 * 1024, milliseconds(2)},
      {"in chunks, its length said too", false, "Transfer-Encoding: chunked\r\n" + length, chunked, 64 * 1024,
       milliseconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.smallBuffers != smallBuffers) {
      stopServer();
      smallBuffers = c.smallBuffers;
      startServer();
    }
    auto created = create(plain, std::string("device-") + c.name);
    const std::string id = created["id"];
    const std::string answer = rawPut(server->port(), local(created["parts"][0]["url"]), c.head, c.sent, c.piece, c.pause);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("ETag: " + expectedEtag(body)), std::string::npos) << answer;
    EXPECT_TRUE(readFile(dataDir / "data/transfers" / id / "1.part") == body);
  }
}

// Three parts, the last with one byte of the file. Each bad list differs from the good one in a
// single entry, and the refusals must leave the transfer open, because the same transfer is
// completed afterwards.
TEST_F(ServerTest, CompleteChecksEveryPartAndItsEtag) {
  auto created = create(2 * kChunk + 1);
  std::string file = bytes(2 * kChunk + 1);
  auto etags = uploadAll(created, file);
  ASSERT_EQ(etags.size(), 3u);

  auto wrong = etags;
  // It has the shape of a real ETag, quotes around 32 digits, so it is refused for not matching
  // and not for being malformed.
  wrong[2] = "\"00000000000000000000000000000000\"";
  auto missing = etags;
  missing.erase(3);
  auto outOfRange = etags;
  // Parts 1 to 3 stay correct and part 4 borrows a real ETag, so the extra number is the only
  // thing wrong.
  outOfRange[4] = etags[3];
  for (const auto& [what, list] : {std::pair{"wrong ETag of part 2", wrong}, {"part 3 not listed", missing},
                                   {"part 4 listed", outOfRange}}) {
    auto r = complete(created, list);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << what;
    auto error = json::parse(r->body);
    EXPECT_EQ(error["error"], "bad_parts") << what;
    EXPECT_NE(error["message"].get<std::string>().find("part "), std::string::npos) << what;
  }
  // The loop accepts any part number in the message; here it must be the one whose ETag was wrong.
  EXPECT_NE(json::parse(complete(created, wrong)->body)["message"].get<std::string>().find("part 2"), std::string::npos);

  // Unquoted ETags are the same ETags.
  auto unquoted = etags;
  // Cuts the first and the last character, which are the quotes.
  for (auto& [n, e] : unquoted) e = e.substr(1, e.size() - 2);
  auto ok = complete(created, unquoted);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;

  // A completed transfer takes no more parts. A bucket no longer knows the upload and may
  // answer before the body, closing the connection; what counts is that the file stays.
  auto late = put(created["parts"][0]["url"], std::string(kChunk + 16, '\7'));
  if (!onS3()) {
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 409);
  } else if (late) {
    EXPECT_EQ(late->status, 404);
  }
  // The late body is filled with '\7' while the stored part ends in sixteen '\1', so an overwrite
  // would show.
  EXPECT_TRUE(download(client(), created["id"], 1) == file.substr(0, kChunk) + std::string(16, '\1'));
}

TEST_F(ServerTest, CompleteNamesAPartThatWasNeverUploaded) {
  auto created = create(kChunk + 1);
  auto etags = uploadAll(created, bytes(kChunk + 1));
  if (onS3()) {
    // A bucket's parts cannot be lost behind the service's back; one never sent is the case.
    created = create(kChunk + 1);
    auto first = put(created["parts"][0]["url"], bytes(kChunk + 16));
    ASSERT_EQ(first->status, 200);
    // Part 2 is listed with part 1's ETag so that the list is complete; what is missing is the
    // part in the bucket, not its entry.
    etags = {{1, first->get_header_value("ETag")}, {2, first->get_header_value("ETag")}};
  } else {
    std::filesystem::remove(dataDir / "data/transfers" / created["id"].get<std::string>() / "2.part");
    stopServer();  // forget the cached ETags too
    startServer();
  }
  auto r = complete(created, etags);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // Both kinds of store must lead to the same sentence, naming the part that is absent.
  EXPECT_EQ(json::parse(r->body)["message"], "Cannot complete: part 2 was never uploaded.");
}

TEST_F(ServerTest, FourPartsUploadInParallel) {
  auto created = create(4 * kChunk);
  std::vector<std::future<int>> puts;
  for (int i = 0; i < 4; ++i) {
    // std::launch::async gives every upload its own thread; the default policy may defer the
    // calls, and get() would then run them one after another. i is copied because the loop goes on
    // changing it.
    puts.push_back(std::async(std::launch::async, [&, i] {
      auto c = clientFor(created["parts"][i]["url"]);
      auto r = c->Put(local(created["parts"][i]["url"]).c_str(), bytes(kChunk + 16, i), "application/octet-stream");
      // -1 stands for no answer at all, so a broken connection also fails the comparison with 200.
      return r ? r->status : -1;
    }));
  }
  for (auto& p : puts) EXPECT_EQ(p.get(), 200);
}

// Three transfers cross the restart: one completed, one with no part sent yet, and one with both
// parts stored but not completed. Each must carry on from where it stood.
TEST_F(ServerTest, RestartKeepsCompletedAndUnfinishedTransfers) {
  KAVRO_DISK_ONLY("Parts of earlier versions and a signing key exist only on disk.");
  auto done = create(kChunk + 1, "a");
  std::string doneFile = bytes(kChunk + 1, 7);
  ASSERT_EQ(complete(done, uploadAll(done, doneFile))->status, 200);
  auto open = create(kChunk + 1, "b");
  std::string openFile = bytes(kChunk + 1, 8);
  std::string secondPart = openFile.substr(kChunk) + std::string(16, '\2');
  // Parts stored before an upgrade: their uploader holds the MD5 ETags it was answered then.
  auto older = create(kChunk + 1, "c");
  std::string olderFile = bytes(kChunk + 1, 9);
  const std::string olderParts[] = {olderFile.substr(0, kChunk) + std::string(16, '\1'),
                                    olderFile.substr(kChunk) + std::string(16, '\2')};
  // The ETags answered here are ignored on purpose: the test later completes with MD5 ones, as an
  // uploader from before the upgrade would.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(put(older["parts"][i]["url"], olderParts[i])->status, 200);

  stopServer();
  startServer();

  std::string id = done["id"];
  auto manifest = client().Get(("/t/" + id + "/manifest").c_str());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, 200);
  // The file is kChunk + 1 long, so part 2 begins with its single last byte.
  EXPECT_EQ(download(client(), id, 2).substr(0, 1), doneFile.substr(kChunk));

  // URLs handed out before the restart still work: the signing secret persisted.
  auto p1 = put(open["parts"][0]["url"], openFile.substr(0, kChunk) + std::string(16, '\1'));
  auto p2 = put(open["parts"][1]["url"], secondPart);
  ASSERT_EQ(p1->status, 200);
  ASSERT_EQ(p2->status, 200);
  auto r = complete(open, {{1, p1->get_header_value("ETag")}, {2, p2->get_header_value("ETag")}});
  EXPECT_EQ(r->status, 200) << r->body;

  // Part 1's MD5 is listed for part 2 as well. The 400 shows that old ETags are compared with the
  // stored parts and not just waved through; the right pair then succeeds on the same transfer.
  auto wrong = complete(older, {{1, md5Etag(olderParts[0])}, {2, md5Etag(olderParts[0])}});
  EXPECT_EQ(wrong->status, 400) << wrong->body;
  auto upgraded = complete(older, {{1, md5Etag(olderParts[0])}, {2, md5Etag(olderParts[1])}});
  EXPECT_EQ(upgraded->status, 200) << upgraded->body;

  struct stat st {};
  ASSERT_EQ(::stat((dataDir / "data/signing.key").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must let the owner alone read and write the
  // key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Earlier versions kept each record as a JSON file beside its parts, and deleted ids and
// sessions in JSON files; an upgraded service finds all of them in its database.
TEST_F(ServerTest, RecordsOfEarlierVersionsMoveIntoTheDatabase) {
  KAVRO_DISK_ONLY("Earlier versions kept their records on disk only.");
  // The old layout is planted while no server runs, since the records are moved when a server
  // starts.
  stopServer();
  const auto data = dataDir / "data";
  const std::string kept = b64u(randomBytes(16)), debris = b64u(randomBytes(16)), revoked = b64u(randomBytes(16));
  const std::string part = bytes(100, 3) + std::string(16, '\1');
  // cipherSize is the 100 bytes of content plus 16 for sealing, the length of the part written
  // below.
  nlohmann::ordered_json manifest{{"v", 1},       {"id", kept},       {"chunkSize", kChunk},
                                  {"chunkCount", 1}, {"cipherSize", 116}, {"meta", b64u(randomBytes(40))}};
  ensureDirectory(data / "transfers" / kept);
  // The record is complete and has an hour left, because an unfinished transfer answers 409 and an
  // expired one 410, and neither would show that the record was moved.
  writeFileAtomic(data / "transfers" / kept / "transfer.json",
                  nlohmann::json{{"id", kept}, {"manifest", manifest}, {"uploadId", "u"},
                                 {"ownerTokenHash", hex(sha256("owner"))}, {"owner", "device:a"},
                                 {"plan", "free"}, {"created", now.load()}, {"expiresAt", now.load() + 3600},
                                 {"complete", true}}
                      .dump());
  writeFileAtomic(data / "transfers" / kept / "1.part", part);
  ensureDirectory(data / "transfers" / debris);  // a killed create: parts without a record
  writeFileAtomic(data / "transfers" / debris / "1.part", part);
  writeFileAtomic(data / "gone.json", nlohmann::json{{revoked, {{"reason", "revoked"}, {"at", now.load()}}}}.dump());
  // A session is filed under the hash of its token, so the plain "session token" sent as bearer
  // below has to hash to this key.
  writeFileAtomic(data / "sessions.json",
                  nlohmann::json{{hex(sha256("session token")),
                                  {{"email", "plus@example.com"}, {"deviceId", "d"}, {"created", now.load()}}}}
                      .dump());

  for (int start = 0; start < 2; ++start) {  // the second start finds nothing left to move
    startServer();
    auto manifestAnswer = client().Get(("/t/" + kept + "/manifest").c_str());
    ASSERT_TRUE(manifestAnswer);
    EXPECT_EQ(manifestAnswer->status, 200);
    EXPECT_EQ(nlohmann::json::parse(manifestAnswer->body)["meta"], manifest["meta"]);
    EXPECT_EQ(download(client(), kept, 1), part);
    auto gone = client().Get(("/t/" + revoked + "/manifest").c_str());
    EXPECT_EQ(gone->status, 410);
    EXPECT_NE(gone->body.find("revoked"), std::string::npos) << gone->body;
    auto me = client().Get("/v1/me", bearer("session token"));
    EXPECT_EQ(me->status, 200);
    EXPECT_EQ(nlohmann::json::parse(me->body).value("signedIn", false), true) << me->body;
    EXPECT_FALSE(std::filesystem::exists(data / "transfers" / debris));
    // The first start must remove the old files after moving them, so the second round can only be
    // answered from the database.
    for (const auto& file : {data / "transfers" / kept / "transfer.json", data / "gone.json", data / "sessions.json"})
      EXPECT_FALSE(std::filesystem::exists(file)) << file;
    stopServer();
  }
  // The loop leaves the server stopped; the test ends with one running, as it began.
  startServer();
}

}  // namespace
}  // namespace kavro::server::test
