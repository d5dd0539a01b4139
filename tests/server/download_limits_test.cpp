// The sender's control over a link: a shorter life, a number of downloads counted through
// grants (also against direct part fetches and receivers racing on several processes of one
// service), a password's parameters kept in the manifest, and the counts the sender reads.

#include "server_fixture.h"

#include <latch>
#include <thread>

namespace kavro::server::test {
namespace {

using nlohmann::json;

// A password member that create accepts as it stands. The refused cases each change one field of a
// copy, so a refusal can only come from that field.
const json kPassword = {{"alg", "argon2id13"}, {"opslimit", 3}, {"memlimit", 67108864}, {"salt", b64u(std::string(16, 's'))}};

// The helpers follow one transfer through its life: sent() creates, uploads and completes it, and
// the object it returns carries the id and owner token that the other helpers take. A receiver's
// calls go to /t/<id>, while counts() goes to /v1/transfers and needs the owner token. Helpers use
// EXPECT, since a failed ASSERT can only return from a void function; they then return null or 0
// and the test goes on.
class DownloadLimitsTest : public ServerTest {
 protected:
  void configure(ServerOptions& o) override { o.activePerAddress = 100; }
  // A created and completed transfer of 5 bytes with these members added to the create body.
  json sent(const json& extra, const std::string& device = "device-A") {
    auto body = createBody(5, device);
    // Sets top-level members only, and replaces any that createBody already set.
    for (const auto& [key, value] : extra.items()) body[key] = value;
    auto r = post("/v1/transfers", body);
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
    if (!r || r->status != 201) return {};
    auto created = json::parse(r->body);
    EXPECT_EQ(complete(created, uploadAll(created, bytes(5)))->status, 200);
    return created;
  }
  std::string path(const json& created, const std::string& rest) { return "/t/" + created["id"].get<std::string>() + rest; }
  json manifest(const json& created) {
    auto r = client().Get(path(created, "/manifest").c_str());
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r && r->status == 200 ? json::parse(r->body) : json();
  }
  // POST /t/<id>/grants; {status, answer}.
  std::pair<int, json> grant(const json& created, const json& body = json::object()) {
    auto r = post(path(created, "/grants"), body);
    EXPECT_TRUE(r);
    return r ? std::pair{r->status, json::parse(r->body)} : std::pair{0, json()};
  }
  std::pair<int, json> done(const json& created, const std::string& grant) {
    auto r = post(path(created, "/grants/" + grant + "/done"), json::object());
    EXPECT_TRUE(r);
    return r ? std::pair{r->status, json::parse(r->body)} : std::pair{0, json()};
  }
  // Without a value no header is sent at all, which is a different request from one with an empty
  // header.
  int part(const json& created, const std::optional<std::string>& grant) {
    httplib::Headers headers;
    if (grant) headers.emplace("X-Download-Grant", *grant);
    auto r = client().Get(path(created, "/parts/1").c_str(), headers);
    EXPECT_TRUE(r);
    // The stored part is longer than the file: 5 bytes of content and 16 that seal it. Only the
    // content is compared.
    if (r && r->status == 200) EXPECT_EQ(r->body.substr(0, 5), bytes(5));
    return r ? r->status : 0;
  }
  json counts(const json& created) {
    auto r = client().Get(("/v1/transfers/" + created["id"].get<std::string>() + "/downloads").c_str(),
                          owner(created["ownerToken"]));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r && r->status == 200 ? json::parse(r->body) : json();
  }
  // No answer gives an empty string, so a comparison with an expected error fails instead of
  // dereferencing a missing response.
  std::string error(const httplib::Result& r) { return r ? json::parse(r->body).value("error", "") : ""; }
};

TEST_F(DownloadLimitsTest, CreateOptionsAreCheckedAndKept) {
  const int64_t week = 7 * 86400;  // the free plan's
  auto salt15 = kPassword;
  // Still well-formed base64url, so only its length, one byte short of 16, can be what is refused.
  salt15["salt"] = b64u(std::string(15, 's'));
  // Both sides of each bound are tried: 60 and 604800 seconds pass while 59 and 604801 do not, and
  // 1 and 1000 downloads pass while 0 and 1001 do not. Values of another type are refused rather
  // than converted, and null is not taken as "no limit".
  struct Case {
    json extra;
    int status;
  } cases[] = {
      {{{"expiresIn", 60}}, 201},
      {{{"expiresIn", week}}, 201},
      {{{"expiresIn", 59}}, 400},
      {{{"expiresIn", week + 1}}, 400},
      {{{"expiresIn", "3600"}}, 400},
      {{{"expiresIn", 3600.5}}, 400},
      {{{"maxDownloads", 1}}, 201},
      {{{"maxDownloads", 1000}}, 201},
      {{{"maxDownloads", 0}}, 400},
      {{{"maxDownloads", 1001}}, 400},
      {{{"maxDownloads", true}}, 400},
      {{{"maxDownloads", nullptr}}, 400},
      {{{"expiresIn", 3600}, {"maxDownloads", 2}}, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    // The increment gives each case its own device and moves the service's clock on by a second.
    // It happens before the request, so the expiry below is counted from the new time: at 1000 the
    // device is device-1000 and a life of 60 ends at 1061.
    auto body = createBody(5, "device-" + std::to_string(now++));
    for (const auto& [key, value] : c.extra.items()) body[key] = value;
    auto r = post("/v1/transfers", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (r->status == 400) EXPECT_FALSE(json::parse(r->body)["message"].get<std::string>().empty());
    if (r->status != 201) continue;
    auto created = json::parse(r->body);
    // A case that names no life gets the whole week.
    EXPECT_EQ(created["expiresAt"], isoTime(now + c.extra.value("expiresIn", week)));
    client().Delete(("/v1/transfers/" + created["id"].get<std::string>()).c_str(), owner(created["ownerToken"]));
  }

  // The password member: its form and bounds, as every reader holds them.
  struct PasswordCase {
    const char* member;
    json value;
  } passwords[] = {
      {"alg", "argon2i13"}, {"opslimit", 0}, {"opslimit", 11}, {"memlimit", 8191}, {"memlimit", 268435457},
      {"salt", salt15["salt"]}, {"salt", "not/base64url"}, {"salt", nullptr},
  };
  for (const PasswordCase& c : passwords) {
    auto body = createBody(5, "device-pw");
    body["manifest"]["password"] = kPassword;
    body["manifest"]["password"][c.member] = c.value;
    auto r = post("/v1/transfers", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.member << " = " << c.value.dump();
    // The error code shows that the manifest was refused, not some other part of the body.
    EXPECT_EQ(error(r), "bad_manifest");
  }
  for (const json& notAnObject : {json("argon2id13"), json::array()}) {
    auto body = createBody(5, "device-pw");
    body["manifest"]["password"] = notAnObject;
    EXPECT_EQ(post("/v1/transfers", body)->status, 400) << notAnObject.dump();
  }
}

// The receiver reads the parameters from the manifest: they come back as sent, after
// "meta", and nothing else the sender put in the member is stored.
TEST_F(DownloadLimitsTest, APasswordsParametersComeBackInTheManifest) {
  auto body = createBody(5);
  body["manifest"]["password"] = kPassword;
  body["manifest"]["password"]["note"] = std::string(1000, 'x');
  auto r = post("/v1/transfers", body);
  ASSERT_EQ(r->status, 201) << r->body;
  auto created = json::parse(r->body);
  ASSERT_EQ(complete(created, uploadAll(created, bytes(5)))->status, 200);
  auto m = client().Get(path(created, "/manifest").c_str());
  ASSERT_EQ(m->status, 200);
  // The plain json type sorts its keys by name, which would hide the order the service wrote them
  // in.
  auto kept = nlohmann::ordered_json::parse(m->body);
  // Going through text into the sorting type compares names and values whatever their order; the
  // order is checked on its own below. The added note would fail both checks.
  EXPECT_EQ(json::parse(kept["password"].dump()), kPassword);
  auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> order;
    for (const auto& [key, value] : object.items()) order.push_back(key);
    return order;
  };
  EXPECT_EQ(keys(kept["password"]), (std::vector<std::string>{"alg", "opslimit", "memlimit", "salt"}));
  // Counted from zero: v, id, chunkSize, chunkCount, cipherSize and meta take 0 to 5.
  EXPECT_EQ(keys(kept)[6], "password");
  EXPECT_EQ(keys(kept)[7], "expiresAt");
}

TEST_F(DownloadLimitsTest, AShorterLifeIsEnforced) {
  auto created = sent({{"expiresIn", 3600}});
  EXPECT_EQ(manifest(created)["expiresAt"], isoTime(now + 3600));
  // The end itself is outside the life: a transfer made at 1000 is served at 4599 and gone at
  // 4600.
  now += 3599;
  EXPECT_EQ(part(created, std::nullopt), 200);
  now += 1;
  auto r = client().Get(path(created, "/manifest").c_str());
  EXPECT_EQ(r->status, 410);
  EXPECT_EQ(error(r), "expired");
  EXPECT_FALSE(stored(created["id"]));
}

// The count falls when a grant is given, not when its download is done: 2 left, then 1, then 0,
// after which a third receiver is refused. The transfer itself stays until both grants are
// finished, so the receiver holding the second can still fetch.
TEST_F(DownloadLimitsTest, ALimitedTransferServesPartsOnlyWithALiveGrantAndGoesAfterItsLastDownload) {
  auto created = sent({{"maxDownloads", 2}});
  auto m = manifest(created);
  EXPECT_EQ(m["grant"], "required");
  EXPECT_EQ(m["maxDownloads"], 2);
  EXPECT_EQ(m["downloadsLeft"], 2);
  EXPECT_FALSE(m.contains("fileUrl")) << "the bucket's file would be read uncounted";

  // Direct fetches, with no grant or a made-up one, get nothing.
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional(randomToken(32)),
                                                 std::optional<std::string>("")}) {
    auto r = client().Get(path(created, "/parts/1").c_str(),
                          none ? httplib::Headers{{"X-Download-Grant", *none}} : httplib::Headers{});
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(error(r), "grant_required");
  }

  auto [firstStatus, first] = grant(created);
  ASSERT_EQ(firstStatus, 201) << first.dump();
  EXPECT_EQ(first["downloadsLeft"], 1);
  EXPECT_EQ(first["expiresAt"], isoTime(now + 3600));
  // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding.
  EXPECT_EQ(first["grant"].get<std::string>().size(), 43u);
  // With a bucket, the file's URL that the manifest withholds is given only together with a
  // counted grant.
  EXPECT_EQ(first.contains("fileUrl"), onS3());
  EXPECT_EQ(part(created, first["grant"]), 200);
  EXPECT_EQ(manifest(created)["downloadsLeft"], 1);

  // Renewing counts nothing; an unknown grant is not renewed.
  now += 100;
  auto [renewStatus, renewed] = grant(created, {{"grant", first["grant"]}});
  EXPECT_EQ(renewStatus, 200);
  EXPECT_EQ(renewed["grant"], first["grant"]);
  EXPECT_EQ(renewed["downloadsLeft"], 1);
  EXPECT_EQ(renewed["expiresAt"], isoTime(now + 3600));
  auto [unknownStatus, unknown] = grant(created, {{"grant", randomToken(32)}});
  // An unknown grant is refused, not quietly exchanged for a new one. The next request still gets
  // the one download left, so this attempt used nothing up.
  EXPECT_EQ(unknownStatus, 403);
  EXPECT_EQ(unknown["error"], "grant_expired");

  auto [secondStatus, second] = grant(created);
  ASSERT_EQ(secondStatus, 201);
  EXPECT_EQ(second["downloadsLeft"], 0);
  auto [thirdStatus, third] = grant(created);
  // Refused although the transfer is still stored for the two downloads under way.
  EXPECT_EQ(thirdStatus, 410);
  EXPECT_EQ(third["error"], "downloads_used");
  EXPECT_EQ(third["message"], "This link has been downloaded as many times as its sender allowed.");
  EXPECT_EQ(counts(created), json::parse(R"({"started":2,"completed":0,"maxDownloads":2,"downloadsLeft":0,"deleted":false})"));

  // The first done leaves the second download running; the second's ends the transfer.
  EXPECT_EQ(done(created, first["grant"]), (std::pair{200, json{{"downloadsLeft", 0}}}));
  EXPECT_EQ(done(created, first["grant"]).first, 200);  // said twice, counted once
  EXPECT_EQ(part(created, first["grant"]), 403) << "a finished download's grant opens no more parts";
  EXPECT_EQ(part(created, second["grant"]), 200);
  EXPECT_TRUE(stored(created["id"]));
  EXPECT_EQ(done(created, second["grant"]).first, 200);
  EXPECT_FALSE(stored(created["id"]));
  for (const char* after : {"/manifest", "/parts/1"}) {
    auto r = client().Get(path(created, after).c_str(), {{"X-Download-Grant", second["grant"]}});
    EXPECT_EQ(r->status, 410) << after;
    EXPECT_EQ(error(r), "downloads_used") << after;
  }
  // The counts and the owner token outlive the files: the sender can still read how the link
  // ended, and another token is still refused.
  EXPECT_EQ(counts(created), json::parse(R"({"started":2,"completed":2,"maxDownloads":2,"downloadsLeft":0,"deleted":true})"));
  auto stranger = client().Get(("/v1/transfers/" + created["id"].get<std::string>() + "/downloads").c_str(),
                               owner(randomToken(32)));
  EXPECT_EQ(stranger->status, 403);
}

// A grant lives an hour after its last use; the last allowed download whose grant runs out
// unfinished ends the transfer as a finished one would.
TEST_F(DownloadLimitsTest, GrantsLiveAnHourAfterTheirLastUse) {
  auto created = sent({{"maxDownloads", 1}});
  auto [status, g] = grant(created);
  ASSERT_EQ(status, 201);
  for (int i = 0; i < 3; ++i) {  // a slow download that keeps fetching
    // Three steps make 9000 seconds, far past one hour, so the grant survives only if each fetch
    // extends it.
    now += 3000;
    EXPECT_EQ(part(created, g["grant"]), 200) << i;
  }
  // Exactly 3600 seconds after the last fetch already counts as run out. The answer is 410, not
  // the 403 of an unknown grant, because no download is left.
  now += 3600;
  auto [renewStatus, renewed] = grant(created, {{"grant", g["grant"]}});
  EXPECT_EQ(renewStatus, 410) << renewed.dump();  // run out, and with it the last download
  EXPECT_FALSE(stored(created["id"]));

  // The periodic sweep does the same without anyone asking.
  auto other = sent({{"maxDownloads", 1}}, "device-B");
  ASSERT_EQ(grant(other).first, 201);
  now += 3601;
  server->storage().sweep();
  EXPECT_FALSE(stored(other["id"]));
  EXPECT_EQ(counts(other)["deleted"], true);
}

// Without a limit nothing changes for a receiver; a grant only counts, for the sender.
TEST_F(DownloadLimitsTest, AnUnlimitedTransferIsCountedOnlyWhenAsked) {
  auto created = sent(json::object());
  auto m = manifest(created);
  EXPECT_EQ(m["grant"], "counted");
  EXPECT_FALSE(m.contains("maxDownloads"));
  EXPECT_EQ(m.contains("fileUrl"), onS3());
  // This fetch has no grant and goes uncounted: further down, started is 1, for the grant alone.
  EXPECT_EQ(part(created, std::nullopt), 200);
  auto [status, g] = grant(created);
  ASSERT_EQ(status, 201);
  // Null says there is no limit, where 0 would say that the downloads are used up.
  EXPECT_TRUE(g["downloadsLeft"].is_null());
  EXPECT_EQ(done(created, g["grant"]), (std::pair{200, json{{"downloadsLeft", nullptr}}}));
  EXPECT_EQ(counts(created), json::parse(R"({"started":1,"completed":1,"maxDownloads":null,"downloadsLeft":null,"deleted":false})"));
  // Longer than a grant lives, so the sweep would delete this transfer if it treated it as a
  // limited one.
  now += 2 * 3600;
  server->storage().sweep();
  EXPECT_TRUE(stored(created["id"]));
}

// Receivers racing for the last downloads through three processes of one service, which
// share the database: one transaction per grant, so never more than the limit.
TEST_F(DownloadLimitsTest, ConcurrentReceiversOnSeveralProcessesNeverExceedTheLimit) {
  auto created = sent({{"maxDownloads", 3}});
  // Two more servers with the fixture's options, each on its own port, so a limit kept in one
  // server's memory would let too many through.
  TransferServer second(serverOptions()), third(serverOptions());
  const int ports[] = {server->port(), second.start(), third.start()};
  constexpr int kReceivers = 20;
  // Holds every thread until all 20 have a client ready, so that the requests go out together. The
  // count must equal the number of threads: with fewer arriving, none would pass.
  std::latch start(kReceivers);
  // Each thread writes only its own element, so no lock is needed; the values are read after the
  // joins.
  std::vector<int> statuses(kReceivers);
  std::vector<std::thread> receivers;
  for (int i = 0; i < kReceivers; ++i)
    receivers.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", ports[i % 3]);
      c.set_read_timeout(60);
      start.arrive_and_wait();
      auto r = c.Post(path(created, "/grants").c_str(), "{}", "application/json");
      statuses[i] = r ? r->status : 0;
    });
  for (auto& t : receivers) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 3);
  // 3 and 17 account for all 20, so a lost answer (0) or any other status fails one of the two
  // counts.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 410), kReceivers - 3);
  // Asked of the first server, yet it includes the grants given by the other two.
  EXPECT_EQ(counts(created)["started"], 3);
}

}  // namespace
}  // namespace kavro::server::test
