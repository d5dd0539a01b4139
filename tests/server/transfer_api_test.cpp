// The transfer API as the app speaks it: create, part URLs, complete, revoke, plan.

#include "server_fixture.h"

#include "disk.h"

#include <limits>

namespace kavro::server::test {
namespace {

using nlohmann::json;

// A body of three whole chunks and 5 bytes more makes four parts, so the loop below expects n to
// run from 1 to 4: part numbers start at one.
TEST_F(ServerTest, CreateAnswersEveryMemberTheAppReads) {
  auto body = createBody(3 * kChunk + 5);
  auto r = post("/v1/transfers", body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  // Parsed as ordered_json because plain json sorts members by name; the comparison of keys would
  // then see the alphabet instead of the order the service wrote.
  auto created = nlohmann::ordered_json::parse(r->body);

  std::vector<std::string> keys;
  for (const auto& [k, v] : created.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "uploadId", "ownerToken", "plan", "expiresAt", "link",
                                            "partUrlTtlSeconds", "parts"}));
  EXPECT_EQ(created["id"], body["manifest"]["id"]);
  EXPECT_EQ(created["plan"], "free");
  EXPECT_EQ(created["expiresAt"], isoTime(now + 7 * 86400));
  EXPECT_EQ(created["link"], server->publicBase() + "/t/" + created["id"].get<std::string>());
  EXPECT_EQ(created["partUrlTtlSeconds"], 900);
  ASSERT_EQ(created["parts"].size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(created["parts"][i]["n"], i + 1);
  EXPECT_GE(created["ownerToken"].get<std::string>().size(), 43u);
}

// A create answer stops at part 256, whatever the transfer's size, and the sender asks for the
// rest by range. Both ends of a range belong to it: 257 to 300 gives 300 - 257 + 1 = 44 parts.
TEST_F(ServerTest, CreateHandsOutAtMost256UrlsAndPartsAnswersAnyRange) {
  auto created = create(300 * kChunk, "d", bearer(login("plus@example.com", "plus secret")));
  EXPECT_EQ(created["parts"].size(), 256u);
  std::string id = created["id"];
  auto r = post("/v1/transfers/" + id + "/parts", {{"from", 257}, {"to", 300}}, owner(created["ownerToken"]));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto parts = json::parse(r->body)["parts"];
  ASSERT_EQ(parts.size(), 44u);
  EXPECT_EQ(parts.front()["n"], 257);
  EXPECT_EQ(parts.back()["n"], 300);

  // Part 0 does not exist, 5..4 runs backwards and 301 lies one past the last of 300 parts. The
  // range is refused whole in each case, not clipped to the parts that exist. Only the first pair
  // names its type; the braces after it take theirs from that one.
  for (auto [from, to] : {std::pair{0, 3}, {5, 4}, {299, 301}}) {
    auto bad = post("/v1/transfers/" + id + "/parts", {{"from", from}, {"to", to}}, owner(created["ownerToken"]));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << from << ".." << to;
  }
}

// Each case spoils one thing in an otherwise good body of kChunk + 1 bytes, which makes two parts;
// the counts 1 and 3 thus miss by one on either side.
TEST_F(ServerTest, CreateRefusesManifestsThatDoNotAddUp) {
  struct Case {
    const char* what;
    std::function<void(json&)> spoil;
  };
  // Where a number stands both at the top level and in the manifest, the case changes both, so
  // that the disagreement between them, which has its own case, is not what gets it refused. The
  // id with stray bits has the right length: 22 base64url characters carry 132 bits, an id has
  // 128, and the last character's low four bits must be zero. "A" is zero there, "B" is not.
  const Case cases[] = {
      {"version 2", [](json& b) { b["manifest"]["v"] = 2; }},
      {"version as text", [](json& b) { b["manifest"]["v"] = "1"; }},
      {"id of 21 characters", [](json& b) { b["manifest"]["id"] = std::string(21, 'A'); }},
      {"id with a slash", [](json& b) { b["manifest"]["id"] = "../AAAAAAAAAAAAAAAAAAA"; }},
      {"id whose last character has stray bits", [](json& b) { b["manifest"]["id"] = std::string(21, 'A') + "B"; }},
      {"part count too small", [](json& b) { b["chunkCount"] = b["manifest"]["chunkCount"] = 1; }},
      {"part count too large", [](json& b) { b["chunkCount"] = b["manifest"]["chunkCount"] = 3; }},
      {"cipher size below the tags", [](json& b) { b["cipherSize"] = b["manifest"]["cipherSize"] = 20; }},
      {"cipher size at the int64 floor",
       [](json& b) { b["cipherSize"] = b["manifest"]["cipherSize"] = std::numeric_limits<int64_t>::min(); }},
      {"cipher size at the int64 ceiling",
       [](json& b) { b["cipherSize"] = b["manifest"]["cipherSize"] = std::numeric_limits<int64_t>::max(); }},
      {"other part size", [](json& b) { b["chunkSize"] = b["manifest"]["chunkSize"] = 4096; }},
      {"top level differs from manifest", [](json& b) { b["cipherSize"] = b["cipherSize"].get<int64_t>() + 1; }},
      {"meta not base64url", [](json& b) { b["manifest"]["meta"] = "not+base64/=="; }},
      {"meta too short for a tag", [](json& b) { b["manifest"]["meta"] = b64u("short"); }},
      {"no device id", [](json& b) { b.erase("deviceId"); }},
      {"empty device id", [](json& b) { b["deviceId"] = ""; }},
      {"no manifest", [](json& b) { b.erase("manifest"); }},
  };
  for (const auto& c : cases) {
    // Made anew for each case, since spoil edits the body in place and one case's damage would
    // otherwise hide the next one's.
    auto body = createBody(kChunk + 1);
    c.spoil(body);
    auto r = post("/v1/transfers", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.what << ": " << r->body;
    EXPECT_EQ(json::parse(r->body)["error"], "bad_manifest") << c.what;
  }
  // Well-formed JSON that is no object: it has no members to look up, and must still be answered
  // with a 400.
  auto r = client().Post("/v1/transfers", "[1,2]", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

// The second body is the first one unchanged, from the same device, and still gets 409: a repeated
// create is not taken as a retry of the first.
TEST_F(ServerTest, SameIdCannotBeCreatedTwice) {
  auto body = createBody(10);
  ASSERT_EQ(post("/v1/transfers", body)->status, 201);
  auto again = post("/v1/transfers", body);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
}

TEST_F(ServerTest, FreePlanLimitsSizeAndActiveLinksPerDevice) {
  // The limit is on the file's own bytes, not on the ciphertext, which is 16 bytes longer for each
  // part; so 2 GiB exactly passes below. The LL keeps the shift in 64 bits, as 2 << 30 does not
  // fit an int.
  auto tooBig = post("/v1/transfers", createBody((2LL << 30) + 1));
  ASSERT_TRUE(tooBig);
  EXPECT_EQ(tooBig->status, 413);
  EXPECT_EQ(json::parse(tooBig->body)["error"], "too_large");
  create(2LL << 30);  // exactly the limit is allowed

  create(1);
  create(1);
  // The 2 GiB transfer and the two of one byte are the three active links. The oversized create
  // before them was refused and takes no place, or the third create would already have failed.
  auto fourth = post("/v1/transfers", createBody(1));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->status, 403);
  auto error = json::parse(fourth->body);
  EXPECT_EQ(error["error"], "too_many_active");
  EXPECT_FALSE(error["message"].get<std::string>().empty());

  create(1, "device-B");  // another device has its own three

  // A revoked link no longer counts.
  auto revocable = create(1, "device-C");
  create(1, "device-C");
  create(1, "device-C");
  auto r = client().Delete(("/v1/transfers/" + revocable["id"].get<std::string>()).c_str(),
                           owner(revocable["ownerToken"]));
  ASSERT_EQ(r->status, 200);
  // Device C had its three links before the revoke, so this create passes only if the revoke gave
  // a place back.
  create(1, "device-C");

  // An expired one neither.
  now += 7 * 86400;
  // The clock now stands exactly at the first links' expiresAt, so a link stops counting at that
  // very second, not one later.
  create(1, "device-A");
}

TEST_F(ServerTest, PlusAccountHasLargeTransfersAndNoActiveLimit) {
  auto headers = bearer(login("plus@example.com", "plus secret"));
  auto created = create(40LL << 30, "any", headers);
  EXPECT_EQ(created["plan"], "plus");
  EXPECT_EQ(created["expiresAt"], isoTime(now + 30 * 86400));
  // With the 40 GiB transfer these make six active links, twice what a free caller may have.
  for (int i = 0; i < 5; ++i) create(1, "any", headers);
  auto tooBig = post("/v1/transfers", createBody((50LL << 30) + 1), headers);
  ASSERT_TRUE(tooBig);
  EXPECT_EQ(tooBig->status, 413);

  // A free account counts its links by account, whichever device sends.
  auto free = bearer(login("free@example.com", "free secret"));
  create(1, "x", free);
  create(1, "y", free);
  create(1, "z", free);
  // Devices x, y and z hold one link each and w none; counted by device, this create would pass.
  auto fourth = post("/v1/transfers", createBody(1, "w"), free);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->status, 403);
}

TEST_F(ServerTest, MeTellsThePlanOfTheCaller) {
  auto anonymous = client().Get("/v1/me");
  ASSERT_TRUE(anonymous);
  ASSERT_EQ(anonymous->status, 200);
  // The whole answer is compared, so a new member or feature fails here until it is added. An
  // anonymous caller gets no email member at all.
  EXPECT_EQ(json::parse(anonymous->body),
            json::parse(R"({"plan":"free","maxBytes":2147483648,"ttlSeconds":604800,"maxActive":3,"signedIn":false,"features":["expiry","download-limit","password","download-stats","one-pass"]})"));

  auto plus = client().Get("/v1/me", bearer(login("plus@example.com", "plus secret")));
  ASSERT_TRUE(plus);
  ASSERT_EQ(plus->status, 200);
  auto me = json::parse(plus->body);
  EXPECT_EQ(me["plan"], "plus");
  EXPECT_EQ(me["maxBytes"], 50LL << 30);
  EXPECT_EQ(me["ttlSeconds"], 30 * 86400);
  // Zero means no limit on active links, not that none are allowed.
  EXPECT_EQ(me["maxActive"], 0);
  EXPECT_EQ(me["signedIn"], true);
  // The address comes back in the account's spelling, not in the lower case typed at login, which
  // shows that the login ignores case.
  EXPECT_EQ(me["email"], "Plus@Example.com");
}

// A credential the service does not know is refused rather than dropped: treated as anonymous,
// these calls would answer 200 and 201 with the free plan, and a sender whose session ended would
// not learn of it.
TEST_F(ServerTest, UnknownBearerTokenIsUnauthorized) {
  for (const auto& headers : {bearer("not-a-session"), httplib::Headers{{"Authorization", "Basic abc"}}}) {
    auto me = client().Get("/v1/me", headers);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 401);
    EXPECT_EQ(json::parse(me->body)["error"], "unauthorized");
    auto r = post("/v1/transfers", createBody(1), headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
}

class RateLimitedServerTest : public ServerTest {
  void configure(ServerOptions& o) override {
    o.createLimitPerMinute = 2;
    // Raised out of the way, so that the limit on active links per address does not refuse a
    // create before the rate limit does.
    o.activePerAddress = 100;
  }
};

TEST_F(RateLimitedServerTest, TooManyCreatesInAMinuteAreRateLimited) {
  create(1, "busy");
  create(1, "busy");
  auto third = post("/v1/transfers", createBody(1, "busy"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 429);
  EXPECT_EQ(json::parse(third->body)["error"], "rate_limited");
  // Another device is still served in the same minute, so the refusal above was for "busy" alone
  // and not for the address.
  create(1, "calm");
  now += 60;
  create(1, "busy");

  // Fresh device ids from one address are counted by the address too, at four times the
  // limit of one caller.
  int accepted = 0;
  for (int i = 0; i < 10; ++i) {
    auto r = post("/v1/transfers", createBody(1, "fresh-" + std::to_string(i)));
    ASSERT_TRUE(r);
    accepted += r->status == 201;
  }
  EXPECT_EQ(accepted, 4 * 2 - 1);  // "busy" took one of the minute's eight
}

// Processes sharing the database count the same creates: a caller, and an address, that
// spread their creates over two of them get what one process allows.
TEST_F(RateLimitedServerTest, TwoProcessesTogetherAllowNoMoreCreatesThanOne) {
  // Built from the same options as the fixture's server, so the two share the database. Odd
  // numbers passed to postTo go to this one, even numbers to the fixture's.
  TransferServer other(serverOptions());
  httplib::Client otherClient("127.0.0.1", other.start());
  auto postTo = [&](int i, const std::string& deviceId) {
    auto body = createBody(1, deviceId).dump();
    auto r = i % 2 ? otherClient.Post("/v1/transfers", body, "application/json")
                   : client().Post("/v1/transfers", body, "application/json");
    EXPECT_TRUE(r);
    // A request that got no answer counts as status 0, so the lists below show which one failed
    // instead of the test reading an empty result.
    return r ? r->status : 0;
  };
  std::vector<int> busy;
  for (int i = 0; i < 6; ++i) busy.push_back(postTo(i, "busy"));
  // The first create goes to one process and the second to the other. Were each to keep its own
  // count, the first four would all be 201.
  EXPECT_EQ(busy, (std::vector<int>{201, 201, 429, 429, 429, 429}));
  int fresh = 0;
  for (int i = 0; i < 20; ++i) fresh += postTo(i, "fresh-" + std::to_string(i)) == 201;
  // The four refused "busy" creates took nothing from the address's share; had they counted, only
  // 8 - 6 = 2 would be left.
  EXPECT_EQ(fresh, 4 * 2 - 2);  // the address's eight, less the two "busy" made
  // A new minute for both, whichever process counts it.
  now += 60;
  // Each caller now goes to one process by number: "busy" to the second, a new device to the
  // first, so both must have seen the minute turn.
  EXPECT_EQ(postTo(1, "busy"), 201);
  EXPECT_EQ(postTo(0, "fresh-new"), 201);
}

// A device id is the client's to choose: a new one per create buys no more than the
// address's share. Signed-in callers are counted by their account instead.
TEST_F(ServerTest, AnonymousActiveLinksAreLimitedPerAddressWhateverTheDeviceId) {
  // Forty tries must stay above the default of activePerAddress, or the loop ends before the limit
  // is met. The check in the else branch also makes sure that it is this limit that refuses, and
  // not the rate limit.
  int accepted = 0;
  for (int i = 0; i < 40; ++i) {
    auto r = post("/v1/transfers", createBody(1, "fresh-" + std::to_string(i)));
    ASSERT_TRUE(r);
    if (r->status == 201) ++accepted;
    else EXPECT_EQ(json::parse(r->body)["error"], "too_many_active") << r->body;
  }
  EXPECT_EQ(accepted, ServerOptions{}.activePerAddress);
  // The address has used up its share by now, so this passes only because a signed-in caller is
  // not counted against it.
  create(1, "any", bearer(login("plus@example.com", "plus secret")));
}

class DiskReserveTest : public ServerTest {
 protected:
  // Read when the options are built, so a new value of reserve takes effect only after stopServer
  // and startServer.
  void configure(ServerOptions& o) override { o.diskReserveBytes = reserve; }
  int64_t reserve = 0;
};

// Below the reserve no transfer is created, and parts stop at half of it, with a sentence
// the app shows as it is.
TEST_F(DiskReserveTest, CreatesAndPartsStopAtTheDiskReserve) {
  KAVRO_DISK_ONLY("Parts in a bucket take no room on the service's disk.");
  // Created while the reserve is still zero: once it is raised no create passes, and the part
  // upload at the end needs a transfer that already exists. Its URL has to outlive the restart.
  auto created = create(10);
  stopServer();
  // Parts stop at half the reserve, so half of it must exceed the free space too: 2 * free + 1 TiB
  // halves to free + 512 GiB. The margin keeps the test steady when other programs free some space
  // meanwhile.
  reserve = 2 * freeBytes(dataDir) + (1LL << 40);
  startServer();
  auto refused = post("/v1/transfers", createBody(10, "other"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 507);
  auto error = json::parse(refused->body);
  EXPECT_EQ(error["error"], "insufficient_storage");
  EXPECT_EQ(error["message"], "The service is short of disk space and takes no new transfers now. Try again later.");
  // 26 bytes are the 10 of the file and a 16-byte tag, the right size for this part, so that only
  // the disk can be the reason for refusal.
  auto part = put(created["parts"][0]["url"], std::string(26, 'x'));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 507) << part->body;
}

// Creates cost nothing to make: one never completed is deleted after a day, with its
// parts, and stops counting against its owner.
TEST_F(ServerTest, UploadsNeverCompletedExpireAfterADay) {
  // Device "a" gets three transfers: one complete, one with the first of its two parts uploaded,
  // and one with nothing uploaded.
  auto done = create(10, "a");
  ASSERT_EQ(complete(done, uploadAll(done, bytes(10)))->status, 200);
  auto started = create(kChunk + 1, "a");
  ASSERT_EQ(put(started["parts"][0]["url"], bytes(kChunk + 16))->status, 200);
  create(1, "a");

  now += 86400 - 1;
  EXPECT_EQ(post("/v1/transfers", createBody(1, "a"))->status, 403);  // three still active
  now += 1;
  // Called directly, so that the deletion is done before the checks below and need not be waited
  // for.
  server->storage().sweep();
  std::string startedId = started["id"], doneId = done["id"];
  EXPECT_FALSE(std::filesystem::exists(dataDir / "data/transfers" / startedId));
  // The owner is told 404, as for an id that never was, while a receiver following the link gets
  // 410 below. The completed transfer, made at the same moment, is still served.
  auto more = post("/v1/transfers/" + startedId + "/parts", {{"from", 2}, {"to", 2}}, owner(started["ownerToken"]));
  EXPECT_EQ(more->status, 404);
  EXPECT_EQ(client().Get(("/t/" + startedId + "/manifest").c_str())->status, 410);
  EXPECT_EQ(client().Get(("/t/" + doneId + "/manifest").c_str())->status, 200);
  // Both unfinished transfers have given up their places; with the completed one these two make
  // three again.
  create(1, "a");
  create(1, "a");
}

TEST_F(ServerTest, OwnerTokenGuardsPartsCompleteAndRevoke) {
  auto created = create(10);
  std::string id = created["id"];
  // One character changed (a token may itself begin with "W").
  const std::string token = created["ownerToken"];
  const std::string wrong = (token[0] == 'W' ? "X" : "W") + token.substr(1);
  auto parts = post("/v1/transfers/" + id + "/parts", {{"from", 1}, {"to", 1}}, owner(wrong));
  // The etag is made up, but the token is judged first: the answer is 403, not a complaint about
  // the parts.
  auto done = complete(created, {{1, "\"x\""}}, wrong);
  auto revoke = client().Delete(("/v1/transfers/" + id).c_str(), owner(wrong));
  auto none = client().Delete(("/v1/transfers/" + id).c_str());
  // Pointers, because an httplib result cannot be copied into the braced list.
  for (const auto& r : {&parts, &done, &revoke, &none}) {
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->status, 403) << (*r)->body;
  }

  // A well-formed id of 16 random bytes, so that the 404 comes from the lookup and not from the
  // id's form. A token that is good for another transfer changes nothing.
  const std::string unknown = "/v1/transfers/" + b64u(randomBytes(16));
  auto r1 = post(unknown + "/parts", {{"from", 1}, {"to", 1}}, owner(created["ownerToken"]));
  auto r2 = client().Delete(unknown.c_str(), owner(created["ownerToken"]));
  for (const auto& r : {&r1, &r2}) {
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->status, 404);
    EXPECT_EQ(json::parse((*r)->body)["error"], "not_found");
  }
}

TEST_F(ServerTest, RevokeDeletesTheBytesAndASecondRevokeIs404) {
  auto created = create(kChunk + 1);
  std::string id = created["id"];
  auto etags = uploadAll(created, bytes(kChunk + 1));
  // A bucket holds the file as an object once it is complete.
  if (onS3()) {
    ASSERT_EQ(complete(created, etags)->status, 200);
  }
  // Checked before the revoke as well, or the same check after it would prove nothing if the bytes
  // had never been stored.
  ASSERT_TRUE(stored(id));

  auto r = client().Delete(("/v1/transfers/" + id).c_str(), owner(created["ownerToken"]));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(stored(id));

  auto again = client().Delete(("/v1/transfers/" + id).c_str(), owner(created["ownerToken"]));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
}

// A one-pass send creates its transfer before the file's digest exists and brings the
// sealed description with the completion: no receiver may see the transfer without it.
TEST_F(ServerTest, OnePassTransferGetsItsDescriptionWithTheCompletion) {
  auto me = client().Get("/v1/me");
  ASSERT_TRUE(me);
  auto features = json::parse(me->body)["features"];
  EXPECT_NE(std::find(features.begin(), features.end(), "one-pass"), features.end()) << me->body;

  auto badFlag = createBody(10);
  badFlag["onePass"] = "yes";
  EXPECT_EQ(post("/v1/transfers", badFlag)->status, 400);

  auto body = createBody(kChunk + 10);
  body["onePass"] = true;
  auto r = post("/v1/transfers", body);
  ASSERT_EQ(r->status, 201) << r->body;
  auto created = json::parse(r->body);
  const std::string id = created["id"];
  const std::string manifestPath = "/t/" + id + "/manifest";
  auto etags = uploadAll(created, bytes(kChunk + 10));
  json parts = json::array();
  for (const auto& [n, etag] : etags) parts.push_back({{"n", n}, {"etag", etag}});
  // Sends the same parts each time with the members of extra laid over them, so that the
  // description alone decides each answer.
  auto completeWith = [&](const json& extra) {
    json request{{"parts", parts}};
    for (const auto& [k, v] : extra.items()) request[k] = v;
    return post("/v1/transfers/" + id + "/complete", request, owner(created["ownerToken"]));
  };

  struct Refused {
    const char* what;
    json extra;
    const char* error;
  };
  // A missing description has its own error, meta_required; one that is present but unusable is a
  // bad_request. All cases run against the same transfer, which works because a refused completion
  // leaves it open for the next.
  const Refused refused[] = {
      {"no description", json::object(), "meta_required"},
      {"not a text", {{"meta", 42}}, "bad_request"},
      {"not base64url", {{"meta", "not base64url!"}}, "bad_request"},
      {"shorter than a tag", {{"meta", b64u(randomBytes(16))}}, "bad_request"},
      {"too long", {{"meta", b64u(randomBytes(70000))}}, "bad_request"},
  };
  for (const auto& c : refused) {
    auto answer = completeWith(c.extra);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, 400) << c.what << ": " << answer->body;
    EXPECT_EQ(json::parse(answer->body)["error"], c.error) << c.what;
    // Still incomplete: nothing of it is handed to a receiver.
    EXPECT_EQ(client().Get(manifestPath.c_str())->status, 409) << c.what;
  }

  const std::string meta = b64u(randomBytes(150));
  auto done = completeWith({{"meta", meta}});
  ASSERT_EQ(done->status, 200) << done->body;
  auto served = client().Get(manifestPath.c_str());
  ASSERT_EQ(served->status, 200);
  auto manifest = nlohmann::ordered_json::parse(served->body);
  EXPECT_EQ(manifest["meta"], meta);
  std::vector<std::string> keys;
  for (const auto& [k, v] : manifest.items()) keys.push_back(k);
  // Only the first six members are held to their order; what the service adds after them is free
  // to change.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
            (std::vector<std::string>{"v", "id", "chunkSize", "chunkCount", "cipherSize", "meta"}));

  // Asked again (an answer lost on the way), the completion keeps the first description.
  auto again = completeWith({{"meta", b64u(randomBytes(150))}});
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(json::parse(client().Get(manifestPath.c_str())->body)["meta"], meta);

  // A transfer created with its description takes none at completion.
  auto twoPass = create(10);
  json twoParts = json::array();
  for (const auto& [n, etag] : uploadAll(twoPass, bytes(10))) twoParts.push_back({{"n", n}, {"etag", etag}});
  const std::string twoId = twoPass["id"];
  auto withMeta = post("/v1/transfers/" + twoId + "/complete", {{"parts", twoParts}, {"meta", meta}},
                       owner(twoPass["ownerToken"]));
  EXPECT_EQ(withMeta->status, 400) << withMeta->body;
  // The refused description leaves the transfer incomplete, although all its parts were uploaded
  // and correctly listed.
  EXPECT_EQ(client().Get(("/t/" + twoId + "/manifest").c_str())->status, 409);
}

class TwoPassOnlyTest : public ServerTest {
  void configure(ServerOptions& o) override { o.onePass = false; }
};

// A service that does not offer the one-pass send neither names it nor takes a transfer
// created for it: the sender must bring the digest at creation.
TEST_F(TwoPassOnlyTest, NeitherNamesNorTakesTheOnePassSend) {
  auto me = client().Get("/v1/me");
  ASSERT_TRUE(me);
  auto features = json::parse(me->body)["features"];
  // Without this, a missing features member would hold no "one-pass" either and the next check
  // would pass for the wrong reason.
  ASSERT_TRUE(features.is_array()) << me->body;
  EXPECT_EQ(std::find(features.begin(), features.end(), "one-pass"), features.end()) << me->body;
  auto body = createBody(10);
  body["onePass"] = true;
  auto r = post("/v1/transfers", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  // Naming the flag as false is the same as leaving it out. The body keeps its id, so this also
  // shows that the refused create above did not use it up.
  body["onePass"] = false;
  EXPECT_EQ(post("/v1/transfers", body)->status, 201);
}

// One byte over 1 MiB, all spaces. That is no JSON, so a 413 in place of a 400 means the size is
// judged before anything is parsed.
TEST_F(ServerTest, JsonBodiesAreBounded) {
  auto r = client().Post("/v1/transfers", std::string((1 << 20) + 1, ' '), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

class UpdateFeedTest : public ServerTest {
  void configure(ServerOptions& o) override {
    o.latestVersion = "2.3.4";
    o.latestBuild = "42";
    // The ampersand is there for the escaping: the feed is XML, and the enclosure's URL must carry
    // it as &amp; or a parser rejects the feed.
    o.updateUrl = "https://example.com/KAVROFerrow-2.3.4.zip?a=1&b=2";
  }
};

TEST_F(UpdateFeedTest, AppcastOffersTheConfiguredVersion) {
  auto r = client().Get("/update/appcast-macos.xml");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // The version people read and the build number go into separate elements; swapped, an updater
  // would compare the wrong one.
  EXPECT_NE(r->body.find("<sparkle:shortVersionString>2.3.4</sparkle:shortVersionString>"), std::string::npos);
  EXPECT_NE(r->body.find("<sparkle:version>42</sparkle:version>"), std::string::npos);
  EXPECT_NE(r->body.find("<enclosure url=\"https://example.com/KAVROFerrow-2.3.4.zip?a=1&amp;b=2\""),
            std::string::npos);
}

}  // namespace
}  // namespace kavro::server::test
