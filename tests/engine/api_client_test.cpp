// The transfer API client against a scripted service on loopback: the exact requests it
// sends and how it reads answers, error pages and failures.

#include <QElapsedTimer>
#include "api_client.h"
#include "errors.h"
#include "loopback.h"
#include "wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <map>

using namespace kavro;
using ::testing::HasSubstr;

namespace {

struct Answer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body = "{}";
  std::string location = {};    // of a redirect
  std::string retryAfter = {};  // the Retry-After header, when not empty
};

// Answers every request with the answer scripted for "METHOD /path", 404 otherwise.
class ApiService : public Loopback {
 public:
  ApiService() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      Answer answer{404, "application/json", R"({"error":"not_found","message":"no route"})"};
      {
        std::lock_guard lock(_answersMutex);
        if (auto it = _answers.find(req.method + " " + req.path); it != _answers.end()) {
          answer = it->second.front();
          if (it->second.size() > 1) it->second.erase(it->second.begin());
        }
      }
      res.status = answer.status;
      if (!answer.location.empty()) res.set_header("Location", answer.location);
      if (!answer.retryAfter.empty()) res.set_header("Retry-After", answer.retryAfter);
      if (!answer.body.empty() || !answer.contentType.empty())
        res.set_content(answer.body, answer.contentType.c_str());
    };
    server.Get(".*", handle);
    server.Post(".*", handle);
    server.Delete(".*", handle);
    start();
  }
  // The handlers read _answers: stop them before it goes.
  ~ApiService() { stop(); }
  void answer(const std::string& route, Answer answer) { answerInTurn(route, {std::move(answer)}); }
  // One answer per request, in turn; the last one repeats.
  void answerInTurn(const std::string& route, std::vector<Answer> answers) {
    std::lock_guard lock(_answersMutex);
    _answers[route] = std::move(answers);
  }

 private:
  std::mutex _answersMutex;
  std::map<std::string, std::vector<Answer>> _answers;
};

Manifest sampleManifest() {
  Manifest m;
  m.id = QStringLiteral("AAECAwQFBgcICQoLDA0ODw");
  m.chunkCount = 2;
  m.cipherSize = 9000032;
  m.meta = QByteArray("sealed-meta");
  return m;
}

const std::string kCreated =
    R"({"id":"AAECAwQFBgcICQoLDA0ODw","uploadId":"up-1","ownerToken":"own-1","plan":"free",)"
    R"("expiresAt":"2030-05-06T07:08:09Z","link":"https://get.example/t/AAECAwQFBgcICQoLDA0ODw",)"
    R"("partUrlTtlSeconds":900,"parts":[{"n":1,"url":"http://s/1"},{"n":2,"url":"http://s/2"}],)"
    R"("extra":true})";

const std::string kMe =
    R"({"plan":"plus","maxBytes":107374182400,"ttlSeconds":604800,"maxActive":10,"signedIn":true})";

// The product site of the tests: share links there are accepted besides the service's own.
const QUrl kSite(QStringLiteral("https://get.example"));

class ApiClientTest : public ::testing::Test {
 protected:
  ApiClientTest() { api.setLinkOrigins({kSite}); }
  ApiService service;
  ApiClient api{QUrl(service.url())};
};

}  // namespace

TEST(ApiClientUrl, OneTrailingSlashOfTheBaseIsDroppedAndTheRestKept) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"https://api.example", "https://api.example/v1/me"},
      {"https://api.example/", "https://api.example/v1/me"},
      {"https://api.example/api", "https://api.example/api/v1/me"},
      {"https://api.example/api/", "https://api.example/api/v1/me"},
      {"https://api.example:8443/api/?region=eu", "https://api.example:8443/api/v1/me?region=eu"},
  };
  for (const auto& [base, expected] : cases)
    EXPECT_EQ(ApiClient(QUrl(base))._u("/v1/me").toString(), expected) << base.toStdString();
}

TEST_F(ApiClientTest, EveryCallCarriesTheJsonHeadersAndTheTokenOnlyWhenSignedIn) {
  service.answer("POST /v1/transfers", {200, "application/json", kCreated});
  service.answer("POST /v1/transfers/T1/parts", {200, "application/json", R"({"parts":[]})"});
  service.answer("POST /v1/transfers/T1/complete",
                 {200, "application/json",
                  R"({"link":")" + service.url("/t/T1").toStdString() + R"("})"});
  service.answer("DELETE /v1/transfers/T1", {204, "", ""});
  service.answer("GET /v1/me", {200, "application/json", kMe});

  ApiClient slashed{QUrl(service.url("/"))};  // same requests with a trailing "/"
  slashed.setLinkOrigins({kSite});
  auto callAll = [&] {
    wait(slashed.createTransfer(sampleManifest(), "dev"));
    wait(slashed.partUrls("T1", "own", 1, 2));
    wait(slashed.complete("T1", "own", PartMap{{1, "e1"}}));
    wait(slashed.revoke("T1", "own"));
    wait(slashed.me());
  };

  callAll();
  slashed.setToken(QStringLiteral("tok-9"));
  callAll();
  slashed.clearToken();
  wait(slashed.me());

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 11u);
  const std::vector<std::string> paths = {"POST /v1/transfers", "POST /v1/transfers/T1/parts",
                                          "POST /v1/transfers/T1/complete",
                                          "DELETE /v1/transfers/T1", "GET /v1/me"};
  for (size_t k = 0; k < requests.size(); ++k) {
    const auto& r = requests[k];
    SCOPED_TRACE(r.method + " " + r.path + " #" + std::to_string(k));
    EXPECT_EQ(r.method + " " + r.path, k == 10 ? "GET /v1/me" : paths[k % 5]);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "application/json");
    const bool signedIn = k >= 5 && k < 10;
    EXPECT_EQ(r.has("Authorization"), signedIn);
    if (signedIn) EXPECT_EQ(r.header("Authorization"), "Bearer tok-9");
    const bool owned = k < 10 && k % 5 >= 1 && k % 5 <= 3;
    EXPECT_EQ(r.has("X-Owner-Token"), owned);
    if (owned) EXPECT_EQ(r.header("X-Owner-Token"), "own");
  }
}

TEST_F(ApiClientTest, CreateTransferSendsItsMembersInOrderAndReadsTheAnswer) {
  service.answer("POST /v1/transfers", {201, "application/json; charset=utf-8", kCreated});
  const CreatedTransfer created =
      wait(api.createTransfer(sampleManifest(), QStringLiteral("device-7")));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"chunkSize":8388608,"chunkCount":2,"cipherSize":9000032,"manifest":)" +
                sampleManifest().toJson().dump() + R"(,"deviceId":"device-7"})");

  EXPECT_EQ(created.id, "AAECAwQFBgcICQoLDA0ODw");
  EXPECT_EQ(created.uploadId, "up-1");
  EXPECT_EQ(created.ownerToken, "own-1");
  EXPECT_EQ(created.plan, "free");
  EXPECT_EQ(created.expiresAt, QDateTime(QDate(2030, 5, 6), QTime(7, 8, 9), Qt::UTC));
  EXPECT_EQ(created.link, "https://get.example/t/AAECAwQFBgcICQoLDA0ODw");
  EXPECT_EQ(created.partUrlTtlSeconds, 900);
  EXPECT_EQ(created.parts, (PartMap{{1, "http://s/1"}, {2, "http://s/2"}}));

  // A one-pass send says so, last.
  wait(api.createTransfer(sampleManifest(), QStringLiteral("device-7"), {}, /*onePass=*/true));
  EXPECT_EQ(service.requests().at(1).body,
            R"({"chunkSize":8388608,"chunkCount":2,"cipherSize":9000032,"manifest":)" +
                sampleManifest().toJson().dump() + R"(,"deviceId":"device-7","onePass":true})");
}

TEST_F(ApiClientTest, CreateTransferAddsOnlyTheChosenLinkOptionsAtTheEnd) {
  service.answer("POST /v1/transfers", {201, "application/json", kCreated});
  const std::string start = R"({"chunkSize":8388608,"chunkCount":2,"cipherSize":9000032,"manifest":)" +
                            sampleManifest().toJson().dump() + R"(,"deviceId":"d")";
  const std::vector<std::pair<LinkOptions, std::string>> cases = {
      {{}, "}"},
      {{3600, std::nullopt}, R"(,"expiresIn":3600})"},
      {{std::nullopt, 1}, R"(,"maxDownloads":1})"},
      {{259200, 20}, R"(,"expiresIn":259200,"maxDownloads":20})"},
  };
  for (const auto& [options, end] : cases) {
    wait(api.createTransfer(sampleManifest(), QStringLiteral("d"), options));
    EXPECT_EQ(service.requests().back().body, start + end);
  }
}

TEST_F(ApiClientTest, DownloadsAreAskedWithTheOwnerTokenAndReadAsCounts) {
  struct Case {
    const char* answer;
    DownloadCounts counts;
  };
  const std::vector<Case> cases = {
      {R"({"started":0,"completed":0,"maxDownloads":null,"downloadsLeft":null,"deleted":false})",
       {0, 0, std::nullopt, std::nullopt, false}},
      {R"({"started":2,"completed":1,"maxDownloads":5,"downloadsLeft":3,"deleted":false})",
       {2, 1, 5, 3, false}},
      {R"({"started":1,"completed":1,"maxDownloads":1,"downloadsLeft":0,"deleted":true,"x":1})",
       {1, 1, 1, 0, true}},
      {R"({"started":3,"completed":2,"deleted":false})", {3, 2, std::nullopt, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    service.answer("GET /v1/transfers/T1/downloads", {200, "application/json", c.answer});
    EXPECT_EQ(wait(api.downloads("T1", "own-5")), c.counts) << c.answer;
    const auto request = service.requests().back();
    EXPECT_EQ(request.method + " " + request.path, "GET /v1/transfers/T1/downloads");
    EXPECT_EQ(request.header("X-Owner-Token"), "own-5");
  }

  struct Broken {
    const char* answer;
    bool typeError;  // else an impossible count
  };
  for (const auto& [answer, typeError] : std::vector<Broken>{
           {R"({"completed":0,"deleted":false})", true},
           {R"({"started":"1","completed":0,"deleted":false})", true},
           {R"({"started":1,"completed":0,"maxDownloads":"5","deleted":false})", true},
           {R"({"started":1,"completed":0})", true},
           {R"({"started":-1,"completed":0,"deleted":false})", false},
           {R"({"started":1,"completed":0,"maxDownloads":2,"downloadsLeft":3,"deleted":false})",
            false},
       }) {
    service.answer("GET /v1/transfers/T1/downloads", {200, "application/json", answer});
    if (typeError)
      EXPECT_THROW(wait(api.downloads("T1", "own")), TypeError) << answer;
    else
      EXPECT_THROW(wait(api.downloads("T1", "own")), FormatError) << answer;
  }

  service.answer("GET /v1/transfers/T1/downloads",
                 {404, "application/json", R"({"error":"not_found","message":"No such transfer."})"});
  try {
    wait(api.downloads("T1", "own"));
    FAIL() << "a refusal read as counts";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

TEST_F(ApiClientTest, CreateTransferRefusesAnAnswerForAnotherTransferId) {
  std::string other = kCreated;
  other.replace(other.find("AAECAwQFBgcICQoLDA0ODw"), 22, "ZZZZZZZZZZZZZZZZZZZZZZ");
  service.answer("POST /v1/transfers", {200, "application/json", other});
  try {
    wait(api.createTransfer(sampleManifest(), "dev"));
    FAIL() << "accepted an answer for another transfer";
  } catch (const FormatError& e) {
    EXPECT_THAT(e.what(), HasSubstr("ZZZZZZZZZZZZZZZZZZZZZZ"));
    EXPECT_THAT(e.what(), HasSubstr("AAECAwQFBgcICQoLDA0ODw"));
  }
}

TEST_F(ApiClientTest, CreateTransferFailsOnTheFirstMissingOrMistypedMember) {
  struct Case {
    const char* name;
    std::function<void(Json&)> damage;
    std::string named;  // the member the type error must name
  };
  const std::vector<Case> cases = {
      {"id missing, link missing too", [](Json& j) { j.erase("id"); j.erase("link"); }, "\"id\""},
      {"uploadId a number", [](Json& j) { j["uploadId"] = 5; }, "\"uploadId\""},
      {"ownerToken null", [](Json& j) { j["ownerToken"] = nullptr; }, "\"ownerToken\""},
      {"plan missing", [](Json& j) { j.erase("plan"); }, "\"plan\""},
      {"ttl a fraction", [](Json& j) { j["partUrlTtlSeconds"] = 900.5; }, "\"partUrlTtlSeconds\""},
      {"ttl a string", [](Json& j) { j["partUrlTtlSeconds"] = "900"; }, "\"partUrlTtlSeconds\""},
      {"parts an object", [](Json& j) { j["parts"] = Json::object(); }, "\"parts\""},
      {"part url a number", [](Json& j) { j["parts"][0]["url"] = 1; }, "\"url\""},
      {"part n a string", [](Json& j) { j["parts"][1]["n"] = "2"; }, "\"n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = Json::parse(kCreated);
    c.damage(answer);
    service.answer("POST /v1/transfers", {200, "application/json", answer.dump()});
    try {
      wait(api.createTransfer(sampleManifest(), "dev"));
      ADD_FAILURE() << "no type error";
    } catch (const TypeError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.named));
    }
  }

  Json badDate = Json::parse(kCreated);
  badDate["expiresAt"] = "next tuesday";
  service.answer("POST /v1/transfers", {200, "application/json", badDate.dump()});
  EXPECT_THROW(wait(api.createTransfer(sampleManifest(), "dev")), FormatError);

  // A success status with a page instead of JSON: read as the fallback object.
  service.answer("POST /v1/transfers", {200, "text/html", "<html>hi</html>"});
  try {
    wait(api.createTransfer(sampleManifest(), "dev"));
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"id\""));
  }
}

TEST(ApiClientJson, DecodesBodiesByTheirCharsetAndFallsBackForAnythingElse) {
  struct Case {
    const char* contentType;
    QByteArray body;
    const char* expectedA;  // member "a" of the result; nullptr: the fallback object
  };
  const std::vector<Case> cases = {
      {"application/json", "{\"a\":\"\xc3\xa9\"}", "\xc3\xa9"},
      {"application/json; charset=UTF-8", "{\"a\":\"\xc3\xa9\"}", "\xc3\xa9"},
      {"application/json; charset=\"utf-8\"", "{\"a\":\"\xc3\xa9\"}", "\xc3\xa9"},
      {"application/json; charset=iso-8859-1", "{\"a\":\"\xe9\"}", "\xc3\xa9"},
      {"application/json; charset=latin1", "{\"a\":\"\xe9\"}", "\xc3\xa9"},
      {"application/json; charset=klingon", "{\"a\":\"\xe9\"}", "\xc3\xa9"},  // unknown: Latin-1
      {"text/plain", "{\"a\":\"\xc3\xa9\"}", "\xc3\x83\xc2\xa9"},             // none: Latin-1
      {"", "{\"a\":\"x\"}", "x"},
      {"application/json; charset=us-ascii", "{\"a\":\"x\"}", "x"},
      {"application/json; charset=us-ascii", "{\"a\":\"\xe9\"}", nullptr},  // not ASCII
      {"application/json", "{\"a\":\"\xff\"}", nullptr},                    // not UTF-8
      {"application/json", "[1,2]", nullptr},                               // not an object
      {"application/json", "{\"a\":", nullptr},                             // not JSON
      {"application/json", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.contentType) + " / " + c.body.toStdString());
    const Json j = ApiClient::_json(200, c.contentType, c.body);
    if (c.expectedA) {
      EXPECT_EQ(j.value("a", ""), c.expectedA);
    } else {
      EXPECT_EQ(j.value("error", ""), "bad_response");
      ASSERT_TRUE(j.contains("message"));
    }
  }
  // The fallback shows the body as text, also when its bytes could not be decoded.
  EXPECT_EQ(ApiClient::_json(200, "text/html; charset=utf-8", "<p>\xc3\xa9</p>"),
            Json::parse(R"({"error":"bad_response","message":"<p>\u00e9</p>"})"));
  EXPECT_EQ(ApiClient::_json(302, "application/json", "[]")["message"], "[]");
}

TEST(ApiClientJson, ErrorStatusesBecomeApiExceptions) {
  struct Case {
    int status;
    const char* contentType;
    QByteArray body;
    QString error, message;
  };
  const QByteArray page = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  const std::vector<Case> cases = {
      {500, "text/html", page, "bad_response", QString::fromUtf8(page)},
      {413, "application/json", R"({"error":"too_large"})", "too_large", ""},
      {429, "application/json", R"({"error":"rate_limited","message":"Slow down."})",
       "rate_limited", "Slow down."},
      {400, "application/json", R"({"message":"Bad input."})", "error", "Bad input."},
      {404, "application/json", R"({"error":null})", "error", ""},
      {401, "application/json", "", "bad_response", ""},
  };
  for (const auto& c : cases) {
    try {
      ApiClient::_json(c.status, c.contentType, c.body);
      ADD_FAILURE() << "no ApiException for " << c.status;
    } catch (const ApiException& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.error(), c.error);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_EQ(ApiException(413, "too_large", "").toString(), "ApiException(413 too_large: )");
  EXPECT_THROW(ApiClient::_json(400, "application/json", R"({"error":5})"), TypeError);
  EXPECT_THROW(ApiClient::_json(400, "application/json", R"({"error":"e","message":[1]})"),
               TypeError);
}

TEST_F(ApiClientTest, AnErrorPageFromTheServiceIsAnApiExceptionWithThePageText) {
  const std::string page = "<html><body>Internal error</body></html>";
  service.answer("GET /v1/me", {500, "text/html; charset=utf-8", page});
  try {
    wait(api.me());
    FAIL();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.error(), "bad_response");
    EXPECT_EQ(e.message().toStdString(), page);
  }
}

TEST_F(ApiClientTest, CompleteSendsEveryPartInAscendingOrderWhateverTheMapOrder) {
  service.answer("POST /v1/transfers/T1/complete",
                 {200, "application/json", R"({"link":"https://get.example/t/T1"})"});
  const PartMap etags{{3, "\"c\""}, {1, "\"a\""}, {2, "\"b\""}};
  EXPECT_EQ(wait(api.complete("T1", "own", etags)), "https://get.example/t/T1");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"parts":[{"n":1,"etag":"\"a\""},{"n":2,"etag":"\"b\""},{"n":3,"etag":"\"c\""}]})");

  // A one-pass transfer's final description goes last, as base64url.
  wait(api.complete("T1", "own", etags, QByteArray("\xfb\xff\x00", 3)));
  EXPECT_EQ(service.requests().at(1).body,
            R"({"parts":[{"n":1,"etag":"\"a\""},{"n":2,"etag":"\"b\""},{"n":3,"etag":"\"c\""}],"meta":"-_8A"})");
}

TEST_F(ApiClientTest, CompleteWithAGapFailsBeforeSendingAnything) {
  try {
    wait(api.complete("T1", "own", PartMap{{1, "a"}, {3, "c"}}));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "missing etag for part 2");
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ApiClientTest, PartUrlsAsksForTheRangeAndKeepsTheLastOfDuplicateNumbers) {
  service.answer("POST /v1/transfers/T1/parts",
                 {200, "application/json",
                  R"({"parts":[{"n":4,"url":"u4"},{"n":3,"url":"old"},{"n":3,"url":"u3"}]})"});
  const PartMap urls = wait(api.partUrls("T1", "own", 3, 4));
  EXPECT_EQ(urls, (PartMap{{4, "u4"}, {3, "u3"}}));
  EXPECT_EQ(service.requests().at(0).body, R"({"from":3,"to":4})");

  service.answer("POST /v1/transfers/T1/parts", {200, "application/json", R"({"parts":{}})"});
  EXPECT_THROW(wait(api.partUrls("T1", "own", 3, 4)), TypeError);
}

TEST_F(ApiClientTest, RevokeAcceptsAnyAnswerBelow400) {
  for (const Answer& answer : {Answer{204, "", ""}, Answer{200, "text/plain", "gone"}}) {
    service.answer("DELETE /v1/transfers/T1", answer);
    EXPECT_NO_THROW(wait(api.revoke("T1", "own")));
  }
  service.answer("DELETE /v1/transfers/T1", {404, "application/json", R"({"error":"not_found"})"});
  try {
    wait(api.revoke("T1", "own"));
    FAIL();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

// A busy service that names a short wait is asked again after it; any other refusal, or a
// long wait, is the answer at once, and three busy answers in a row end the call.
TEST_F(ApiClientTest, ABusyServiceIsAskedAgainAfterTheShortWaitItNames) {
  const Answer busy{503, "application/json", R"({"error":"busy","message":"Too many."})"};
  const Answer ok{200, "application/json", kMe};
  auto with = [](Answer a, std::string after) { a.retryAfter = std::move(after); return a; };
  struct Case {
    std::vector<Answer> answers;
    bool succeeds;
    size_t requests;
  } cases[] = {
      {{with(busy, "1"), ok}, true, 2},
      {{with({429, "application/json", R"({"error":"rate_limited"})"}, "0"), ok}, true, 2},
      {{busy, ok}, false, 1},                 // no wait named
      {{with(busy, "60"), ok}, false, 1},     // too long to wait for
      {{with(busy, "soon"), ok}, false, 1},   // not a number of seconds
      {{with(busy, "0")}, false, 3},          // busy every time
  };
  for (const Case& c : cases) {
    const size_t before = service.requests().size();
    service.answerInTurn("GET /v1/me", c.answers);
    QElapsedTimer clock;
    clock.start();
    if (c.succeeds) {
      EXPECT_EQ(wait(api.me()).plan, "plus");
    } else {
      EXPECT_THROW(wait(api.me()), ApiException);
    }
    EXPECT_EQ(service.requests().size() - before, c.requests) << c.answers[0].retryAfter;
    if (c.answers[0].retryAfter == "1") EXPECT_GE(clock.elapsed(), 950);
  }
}

TEST_F(ApiClientTest, MeReadsThePlanAndInsistsOnEveryMember) {
  service.answer("GET /v1/me", {200, "application/json", kMe});
  const PlanInfo plan = wait(api.me());
  EXPECT_EQ(plan.plan, "plus");
  EXPECT_EQ(plan.maxBytes, 107374182400);
  EXPECT_EQ(plan.ttl, std::chrono::seconds(604800));
  EXPECT_TRUE(plan.isPlus());

  for (const char* broken :
       {R"({"plan":"free","maxBytes":1,"ttlSeconds":2,"maxActive":3})",
        R"({"plan":"free","maxBytes":1,"ttlSeconds":2,"maxActive":3,"signedIn":"yes"})",
        R"({"plan":"free","maxBytes":1,"ttlSeconds":2,"signedIn":false})"}) {
    service.answer("GET /v1/me", {200, "application/json", broken});
    EXPECT_THROW(wait(api.me()), TypeError) << broken;
  }
}

TEST_F(ApiClientTest, MeReadsTheFeaturesTheServiceOffers) {
  const std::string plan = R"({"plan":"free","maxBytes":1,"ttlSeconds":2,"maxActive":3,"signedIn":false)";
  struct Case {
    std::string features;  // the member as sent, empty for none
    QStringList expected;
  } cases[] = {
      {"", {}},  // a service from before features
      {R"(,"features":[])", {}},
      {R"(,"features":["expiry","password","some-later-one"])", {"expiry", "password", "some-later-one"}},
  };
  for (const Case& c : cases) {
    service.answer("GET /v1/me", {200, "application/json", plan + c.features + "}"});
    const PlanInfo info = wait(api.me());
    EXPECT_EQ(info.features, c.expected) << c.features;
    EXPECT_EQ(info.has(u"password"), c.expected.contains("password")) << c.features;
    EXPECT_FALSE(info.has(u"expir")) << c.features;
  }
  for (const char* broken : {R"(,"features":"expiry"})", R"(,"features":["expiry",1]})", R"(,"features":null})"}) {
    service.answer("GET /v1/me", {200, "application/json", plan + broken});
    EXPECT_THROW(wait(api.me()), TypeError) << broken;
  }
}

TEST(PlanInfo, IsPlusOnlyForTheExactText) {
  EXPECT_TRUE(PlanInfo{"plus"}.isPlus());
  EXPECT_FALSE(PlanInfo{"Plus"}.isPlus());
  EXPECT_FALSE(PlanInfo{"free"}.isPlus());
  EXPECT_FALSE(PlanInfo{""}.isPlus());
}

TEST(ApiClientNetwork, NoServerIsAConnectionError) {
  int closedPort;
  {
    Loopback gone;
    gone.start();
    closedPort = gone.port;
  }
  ApiClient api{QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort))};
  try {
    wait(api.me());
    FAIL();
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), NetworkError::Kind::Connection);
    EXPECT_THAT(e.what(), HasSubstr(std::to_string(closedPort)));
  }
}

TEST(ApiClientNetwork, AnAnswerThatStallsPastTheLimitIsATimeout) {
  Loopback slow;
  slow.server.Get("/v1/me", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    res.set_content(kMe, "application/json");
  });
  slow.start();
  ApiClient api{QUrl(slow.url()), std::chrono::milliseconds(150)};
  try {
    wait(api.me());
    FAIL();
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), NetworkError::Kind::Timeout);
  }
}

TEST_F(ApiClientTest, EveryErrorStatusIsTheServicesAnswerNeverALostConnection) {
  // Qt files these under content, server, protocol and even proxy errors (400 as a protocol
  // failure, 407 as a proxy's); each must reach the caller as the status sent.
  const int statuses[] = {400, 401, 403, 404, 405, 407, 409, 410, 413, 416, 429, 500, 502, 503};
  for (const int status : statuses) {
    SCOPED_TRACE(status);
    const std::string error = "e" + std::to_string(status);
    service.answer("GET /v1/me", {status, "application/json",
                                  R"({"error":")" + error + R"(","message":"Said the service."})"});
    try {
      wait(api.me());
      ADD_FAILURE() << "no exception";
    } catch (const ApiException& e) {
      EXPECT_EQ(e.status(), status);
      EXPECT_EQ(e.error().toStdString(), error);
      EXPECT_EQ(e.message(), "Said the service.");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not an ApiException: " << e.what();
    }
  }
  // A create refused as malformed is the case that read as "No connection".
  service.answer("POST /v1/transfers", {400, "application/json", R"({"error":"bad_request"})"});
  try {
    wait(api.createTransfer(sampleManifest(), "dev"));
    FAIL();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.error(), "bad_request");
  }
}

TEST_F(ApiClientTest, ARedirectToAnotherOriginIsRefusedBeforeAnyRequestGoesThere) {
  ApiService other;  // another origin: same host, another port
  other.answer("GET /v1/me", {200, "application/json", kMe});
  other.answer("POST /v1/transfers", {200, "application/json", kCreated});
  other.answer("DELETE /v1/transfers/T1", {204, "", ""});
  api.setToken(QStringLiteral("tok-secret"));
  const QString port = QString::number(service.port);

  struct Case {
    std::string name;
    std::string location;  // where the service sends every call
    QString host;          // named in the sentence
  };
  const std::vector<Case> cases = {
      {"another port", other.url().toStdString(), "127.0.0.1:" + QString::number(other.port)},
      {"another host, same port", "http://localhost:" + port.toStdString(), "localhost:" + port},
      {"another scheme", "https://127.0.0.1:" + port.toStdString(), "127.0.0.1:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.answer("GET /v1/me", {307, "", "", c.location + "/v1/me"});
    service.answer("POST /v1/transfers", {307, "", "", c.location + "/v1/transfers"});
    service.answer("DELETE /v1/transfers/T1", {307, "", "", c.location + "/v1/transfers/T1"});
    const std::vector<std::function<void()>> calls = {
        [&] { wait(api.me()); },
        [&] { wait(api.createTransfer(sampleManifest(), "dev")); },
        [&] { wait(api.revoke("T1", "own-secret")); },
    };
    for (const auto& call : calls) {
      try {
        call();
        ADD_FAILURE() << "followed the redirect";
      } catch (const OriginError& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()),
                  "The transfer service redirected a request to another address (" + c.host +
                      "); KAVROFerrow does not send your sign-in there.");
      }
    }
  }
  EXPECT_TRUE(other.requests().empty());
  // The service itself saw each call once, and nothing arrived again by the other name.
  EXPECT_EQ(service.requests().size(), 9u);
}

TEST_F(ApiClientTest, ARedirectWithinTheServiceIsFollowedWithItsHeaders) {
  api.setToken(QStringLiteral("tok-9"));
  service.answer("GET /v1/me", {307, "", "", service.url("/v2/me").toStdString()});
  service.answer("GET /v2/me", {200, "application/json", kMe});
  EXPECT_EQ(wait(api.me()).plan, "plus");

  service.answer("DELETE /v1/transfers/T1", {307, "", "", "/v2/transfers/T1"});  // relative
  service.answer("DELETE /v2/transfers/T1", {204, "", ""});
  EXPECT_NO_THROW(wait(api.revoke("T1", "own")));

  const auto moved = service.requestsTo("/v2/");
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].header("Authorization"), "Bearer tok-9");
  EXPECT_EQ(moved[1].method, "DELETE");
  EXPECT_EQ(moved[1].header("X-Owner-Token"), "own");
}

TEST_F(ApiClientTest, ShareLinksAreAcceptedOnlyOnTheServiceOrTheProductSite) {
  const std::string otherPort = "127.0.0.1:" + std::to_string(service.port + 1);
  struct Case {
    std::string link;
    std::string refusedHost;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {service.url("/t/AAECAwQFBgcICQoLDA0ODw").toStdString(), ""},
      {"https://get.example/t/AAECAwQFBgcICQoLDA0ODw", ""},
      {"https://GET.example:443/t/x", ""},
      {"https://evil.example/t/x", "evil.example"},
      {"https://get.example.evil.example/t/x", "get.example.evil.example"},
      {"http://" + otherPort + "/t/x", otherPort},
      {"http://get.example/t/x", "get.example"},
      {"https://get.example:8443/t/x", "get.example:8443"},
      {"http://127.0.0.1:8787@evil.example/t/x", "evil.example"},
      {"https://user@get.example/t/x", "get.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Json created = Json::parse(kCreated);
    created["link"] = c.link;
    service.answer("POST /v1/transfers", {200, "application/json", created.dump()});
    Json completed = Json::object();
    completed["link"] = c.link;
    service.answer("POST /v1/transfers/T1/complete", {200, "application/json", completed.dump()});
    if (c.refusedHost.empty()) {
      EXPECT_EQ(wait(api.createTransfer(sampleManifest(), "dev")).link.toStdString(), c.link);
      EXPECT_EQ(wait(api.complete("T1", "own", PartMap{{1, "e"}})).toStdString(), c.link);
      continue;
    }
    const std::string sentence = "The transfer service answered a share link on another host (" +
                                 c.refusedHost +
                                 "); it was refused so that the key is not sent there.";
    try {
      wait(api.createTransfer(sampleManifest(), "dev"));
      ADD_FAILURE() << "create accepted it";
    } catch (const OriginError& e) {
      EXPECT_EQ(e.what(), sentence);
    }
    try {
      wait(api.complete("T1", "own", PartMap{{1, "e"}}));
      ADD_FAILURE() << "complete accepted it";
    } catch (const OriginError& e) {
      EXPECT_EQ(e.what(), sentence);
    }
  }

  // Not a web address at all.
  service.answer("POST /v1/transfers/T1/complete", {200, "application/json", R"({"link":"/t/x"})"});
  EXPECT_THROW(wait(api.complete("T1", "own", PartMap{{1, "e"}})), OriginError);
  // Without the product site among the link origins, its links are refused too.
  ApiClient bare{QUrl(service.url())};
  service.answer("POST /v1/transfers", {200, "application/json", kCreated});
  EXPECT_THROW(wait(bare.createTransfer(sampleManifest(), "dev")), OriginError);
}
