// The account panel: sign-in, its refusals, sign-out, and the token's use on the API.

#include "server_fixture.h"

namespace kavro::server::test {
namespace {

using nlohmann::json;

// Signs in and out of the account panel over HTTP and tries the bearer token it hands out on
// /v1/me. The tests post a complete sign-in body, or one spoiled in a single respect, and check
// the status, headers and JSON that come back. The server remembers failed attempts, sessions and
// signed-in devices, so the order of requests within a test matters. Time passes by moving the
// fixture's clock, now, instead of waiting.
json loginBody(const std::string& email, const std::string& password, const std::string& device = "dev-1") {
  return {{"email", email},       {"password", password},      {"device_id", device},
          {"device_name", "KAVROFerrow"}, {"device_type", "desktop"}, {"platform", "macos"}};
}

TEST_F(ServerTest, LoginAnswersATokenTheTransferApiAccepts) {
  // The typed address has spaces around it and other capitals than the account's, yet it matches;
  // the answer carries the account's own spelling.
  auto r = post("/api/login", loginBody(" plus@EXAMPLE.com ", "plus secret"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto answer = json::parse(r->body);
  std::string token = answer["access_token"];
  EXPECT_GE(token.size(), 43u);
  EXPECT_EQ(answer["user"]["email"], "Plus@Example.com");
  // A missing status passes as well: operator[] on a non-const json adds a null, and null differs
  // from false.
  EXPECT_NE(answer["status"], false);

  auto me = client().Get("/v1/me", bearer(token));
  ASSERT_TRUE(me);
  EXPECT_EQ(json::parse(me->body)["plan"], "plus");

  // Sessions outlive a restart of the server.
  stopServer();
  startServer();
  auto again = client().Get("/v1/me", bearer(token));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(json::parse(again->body)["signedIn"], true);
}

TEST_F(ServerTest, LoginRefusesWrongCredentialsAndIncompleteRequests) {
  // A password wrong only in the case of its last letter, an unknown account and an empty password
  // all get the same 401, so the status does not tell whether the account exists.
  for (const auto& [email, password] : {std::pair{"plus@example.com", "plus secreT"}, {"nobody@example.com", "x"},
                                        {"plus@example.com", ""}}) {
    auto r = post("/api/login", loginBody(email, password));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << email << " / " << password;
    EXPECT_FALSE(json::parse(r->body)["message"].get<std::string>().empty());
  }
  // Missing fields are told apart from wrong credentials: 422, not 401.
  auto incomplete = post("/api/login", {{"email", "plus@example.com"}});
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(incomplete->status, 422);
}

// PostgreSQL cannot store a NUL in a text (it answered 500); no field needs one, so any is
// refused before the database sees it.
TEST_F(ServerTest, TextsHoldingANulAreRefusedWith400) {
  // The explicit length keeps all three bytes; built from the literal alone, the string would end
  // at the NUL and hold just "a".
  const std::string nul("a\0b", 3);
  auto device = [&](const std::string& id) { return createBody(1, id); };
  // The NUL sits in a value, in an object key inside the manifest, and in the email, password and
  // device id of a sign-in.
  const std::pair<const char*, json> cases[] = {
      {"/v1/transfers", device("device-" + nul)},
      {"/v1/transfers", [&] { json b = device("device-N"); b["manifest"]["note" + nul] = 1; return b; }()},
      {"/api/login", loginBody("plus@example.com" + nul, "plus secret")},
      {"/api/login", loginBody("plus@example.com", "plus secret" + nul)},
      {"/api/login", loginBody("plus@example.com", "plus secret", "dev-" + nul)},
  };
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(body.dump());
    auto r = post(path, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_NE(r->body.find("NUL"), std::string::npos) << r->body;
  }
  // The same requests without the NUL succeed, so the refusals above come from that byte alone.
  EXPECT_EQ(post("/v1/transfers", device("device-ab"))->status, 201);
  EXPECT_EQ(post("/api/login", loginBody("plus@example.com", "plus secret", "dev-ab"))->status, 200);
}

TEST_F(ServerTest, RepeatedFailuresAreRateLimitedForAWhile) {
  for (int i = 0; i < 6; ++i) ASSERT_EQ(post("/api/login", loginBody("free@example.com", "guess"))->status, 401);
  // The seventh attempt has the right password and is still refused: the lock holds whatever the
  // password is.
  auto locked = post("/api/login", loginBody("free@example.com", "free secret"));
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 429);
  EXPECT_EQ(locked->get_header_value("Retry-After"), "1");
  EXPECT_EQ(json::parse(locked->body)["message"], "Too many failed sign-ins from here. Try again in a second.");
  // Another account is not affected.
  EXPECT_EQ(post("/api/login", loginBody("plus@example.com", "plus secret"))->status, 200);

  now += 1;
  EXPECT_EQ(post("/api/login", loginBody("free@example.com", "free secret"))->status, 200);
}

TEST_F(ServerTest, DeviceLimitCountsDistinctSignedInDevices) {
  std::string first = login("plus@example.com", "plus secret", "dev-1");
  login("plus@example.com", "plus secret", "dev-2");
  // Two devices are signed in by now, which is the limit for this account.
  auto third = post("/api/login", loginBody("plus@example.com", "plus secret", "dev-3"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 403);
  std::string message = json::parse(third->body)["message"];
  EXPECT_NE(message.find("device limit"), std::string::npos) << message;

  // Signing in again on a known device replaces its session instead of counting twice.
  std::string renewed = login("plus@example.com", "plus secret", "dev-1");
  EXPECT_EQ(client().Get("/v1/me", bearer(first))->status, 401);

  // Signing dev-1 out frees its place, so dev-3, refused above, now gets in.
  auto out = client().Post("/api/logout", bearer(renewed), "", "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(post("/api/login", loginBody("plus@example.com", "plus secret", "dev-3"))->status, 200);
}

TEST_F(ServerTest, LogoutEndsTheSession) {
  std::string token = login("free@example.com", "free secret");
  ASSERT_EQ(client().Get("/v1/me", bearer(token))->status, 200);
  auto out = client().Post("/api/logout", bearer(token), "", "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(client().Get("/v1/me", bearer(token))->status, 401);
  // A token that has ended is refused like a request with no token at all.
  EXPECT_EQ(client().Post("/api/logout", bearer(token), "", "")->status, 401);
  EXPECT_EQ(client().Post("/api/logout")->status, 401);
}

}  // namespace
}  // namespace kavro::server::test
