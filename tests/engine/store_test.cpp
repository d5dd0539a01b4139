// The part store against a loopback transfer API and object storage: URL cache, refresh on
// 403, the failure messages, and the retry around a part.

#include "errors.h"
#include "loopback.h"
#include "retry.h"
#include "s3_store.h"
#include "wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <condition_variable>

using namespace kavro;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// These check the store's failures and withRetry itself, so they keep a policy of their own
// rather than follow the upload's (whose numbers retry_test.cpp holds).
constexpr RetryPolicy kFourTries{4, 50ms};

// A default-built answer is a 200 without an ETag, which the store rejects, so a successful answer
// has to script its own tag. An empty etag is not the same as an absent one: it sends the header
// with no value.
struct PutAnswer {
  int status = 200;
  std::optional<std::string> etag;  // nothing: no ETag header at all
  std::string body;
  std::string retryAfter = {};  // the Retry-After header, when not empty
};

// POST /v1/transfers/T/parts hands out /s/<n>?gen=<fetch number>; PUT /s/<n> answers what
// the test scripted for that part (in turn; the last answer repeats), 200 with an ETag
// otherwise.
class StorageService : public Loopback {
 public:
  StorageService() {
    server.Post("/v1/transfers/T/parts", [this](const httplib::Request& req,
                                                 httplib::Response& res) {
      // Recorded ahead of the refusal below, so refused requests show up in partRequests() as
      // well.
      record(req);
      std::lock_guard lock(_mutex);
      // Only a positive count is used up. With 1, the first request is refused and the next is
      // served; -1 never reaches 0 and so refuses for good.
      if (partsStatus != 200 && partsRefusals != 0) {
        if (partsRefusals > 0) --partsRefusals;
        res.status = partsStatus;
        res.set_content(R"({"error":"unauthorized","message":"Sign in."})", "application/json");
        return;
      }
      const Json asked = Json::parse(req.body);
      Json parts = Json::array();
      // Counts served fetches only, starting at 1. Generation 0 is left to the URLs that
      // answered() builds for the create answer.
      ++_fetches;
      // Both ends are included. A part in `omitted` is left out without any error, so the answer
      // is still a 200 that lacks an entry.
      for (qint64 n = asked["from"]; n <= asked["to"].get<qint64>(); ++n) {
        if (omitted.count(n)) continue;
        parts.push_back({{"n", n}, {"url", partUrl(n, _fetches)}});
      }
      res.set_content(Json{{"parts", parts}}.dump(), "application/json");
    });
    // The pattern is matched against the path alone, so the `gen` in the query has no say in which
    // answer a part gets.
    server.Put(R"(/s/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const int n = std::stoi(req.matches[1]);
      PutAnswer answer{200, "\"etag-" + std::to_string(n) + "\"", ""};
      // A unique_lock because the stall below waits on it. The wait gives up the mutex, which lets
      // release() and the other handlers in meanwhile.
      std::unique_lock lock(_mutex);
      // The front answer is copied before it is erased, and the last one is kept. With {500, 503,
      // 200} the list shrinks from 3 to 2 to 1, and each later PUT gets the 200. An empty list
      // counts as no script.
      if (auto it = script.find(n); it != script.end() && !it->second.empty()) {
        answer = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      }
      // The scripted answer is still sent after the wait. The 20 s limit keeps a forgotten
      // release() from parking the handler for ever, and since `_release` stays true, a PUT that
      // arrives after it does not stall.
      if (stall.count(n)) _released.wait_for(lock, 20s, [this] { return _release; });
      res.status = answer.status;
      if (answer.etag) res.set_header("ETag", *answer.etag);
      if (!answer.retryAfter.empty()) res.set_header("Retry-After", answer.retryAfter);
      res.set_content(answer.body, "text/plain");
    });
    start();
  }
  // Releasing first lets a stalled handler return. Stopping here matters too: the handlers use
  // members of this class, which are gone by the time the base destructor runs.
  ~StorageService() { release(); stop(); }

  std::string partUrl(qint64 n, int fetch) const {
    return url(QStringLiteral("/s/%1?gen=%2").arg(n).arg(fetch)).toStdString();
  }
  void release() {
    std::lock_guard lock(_mutex);
    _release = true;
    _released.notify_all();
  }
  std::vector<RecordedRequest> partRequests() const { return requestsTo("/v1/"); }
  std::vector<RecordedRequest> puts() const { return requestsTo("/s/"); }

  // Scripting, under the lock the handlers read it with: a test scripts while the server runs.
  void answerPart(int n, std::vector<PutAnswer> answers) {
    std::lock_guard lock(_mutex);
    // Replaces whatever is left of an earlier script, so a loop over cases can script the same
    // part again each round.
    script[n] = std::move(answers);
  }
  void omitFromPartUrls(std::set<qint64> parts) {
    std::lock_guard lock(_mutex);
    omitted = std::move(parts);
  }
  void stallPart(int n) {
    std::lock_guard lock(_mutex);
    stall.insert(n);
  }
  // `times` requests for part URLs get `status`; -1: all of them.
  void refusePartUrls(int status, int times = -1) {
    std::lock_guard lock(_mutex);
    partsStatus = status;
    partsRefusals = times;
  }

 private:
  // Keyed by part number, which counts from 1, while putChunk takes an index from 0: index 299 is
  // part 300.
  std::map<int, std::vector<PutAnswer>> script;
  std::set<qint64> omitted;
  std::set<int> stall;
  int partsStatus = 200;
  int partsRefusals = 0;
  std::mutex _mutex;
  std::condition_variable _released;
  bool _release = false;
  int _fetches = 0;
};

// Builds the answer to a create call without making one. The id has to be T, as the service's
// route has it in its path, and `parts` becomes the store's first set of cached URLs.
CreatedTransfer created(qint64 ttl, PartMap parts = {}) {
  CreatedTransfer c;
  c.id = QStringLiteral("T");
  c.ownerToken = QStringLiteral("own");
  c.partUrlTtlSeconds = ttl;
  c.parts = std::move(parts);
  return c;
}

// Ties a store to the scripted service and to a clock that moves only when a test moves it. The
// order of the members matters: `service` comes first because the initializer of `api` asks it for
// its address.
class StoreTest : public ::testing::Test {
 protected:
  StorageService service;
  std::shared_ptr<ApiClient> api = std::make_shared<ApiClient>(QUrl(service.url()));
  std::shared_ptr<HttpPut> http = std::make_shared<HttpPut>(4);
  std::chrono::steady_clock::time_point now{};

  std::unique_ptr<S3UploadStore> store(CreatedTransfer c, qint64 count) {
    // The lambda reads `now` through the fixture at each call, so `now += 2s` reaches a store that
    // already exists. The store must not outlive the fixture. `http` is copied here, so a test
    // that wants another one sets it before calling this.
    return std::make_unique<S3UploadStore>(api, std::move(c), count, http, [this] { return now; });
  }
  PartMap answered(qint64 from, qint64 to) {
    PartMap parts;
    for (qint64 n = from; n <= to; ++n) parts[n] = QString::fromStdString(service.partUrl(n, 0));
    return parts;
  }
  // The StoreException of one putChunk; fails the test when there is none.
  StoreException storeFailure(S3UploadStore& s, qint64 i) {
    // Catches StoreException only. Another type leaves the helper and fails the test by itself.
    try {
      wait(s.putChunk(i, "sealed"));
    } catch (const StoreException& e) {
      return e;
    }
    // ADD_FAILURE and not FAIL, because FAIL returns without a value and cannot be used in a
    // function that has to return one. The test runs on with the placeholder exception.
    ADD_FAILURE() << "putChunk(" << i << ") did not fail";
    return StoreException("none");
  }
};

}  // namespace

TEST_F(StoreTest, APartWithAnUrlFromTheCreateAnswerIsPutWithoutAskingForUrls) {
  auto s = store(created(900, answered(1, 256)), 300);
  // The length is given because a C string would end at the NUL: 7 characters before it, the NUL
  // itself and 6 after it make 14.
  EXPECT_EQ(wait(s->putChunk(0, QByteArray("sealed \0 bytes", 14))), "\"etag-1\"");
  EXPECT_TRUE(service.partRequests().empty());
  const auto puts = service.puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/s/1");
  EXPECT_EQ(puts[0].body, std::string("sealed \0 bytes", 14));
  EXPECT_EQ(puts[0].header("Content-Length"), "14");
  EXPECT_FALSE(puts[0].has("Content-Type"));
}

TEST_F(StoreTest, UrlsAreFetchedInBatchesOfUpTo256AndReused) {
  auto s = store(created(900), 1000);
  wait(s->putChunk(299, "a"));  // part 300
  wait(s->putChunk(300, "b"));  // part 301: from the same batch
  wait(s->putChunk(989, "c"));  // part 990: the batch ends at the last part
  const auto asked = service.partRequests();
  ASSERT_EQ(asked.size(), 2u);
  // A batch starts at the part that had no URL, not at a fixed boundary. 300 + 255 = 555 makes 256
  // parts, while 990 + 255 = 1245 is cut to the transfer's 1000.
  EXPECT_EQ(asked[0].body, R"({"from":300,"to":555})");
  EXPECT_EQ(asked[1].body, R"({"from":990,"to":1000})");
  EXPECT_EQ(asked[0].header("X-Owner-Token"), "own");
  EXPECT_EQ(service.puts().size(), 3u);
}

TEST_F(StoreTest, A403RefreshesTheUrlOnceAndPutsAgain) {
  // The clock stands still and both parts have a URL, so the 403 is the only reason for a fetch.
  service.answerPart(1, {{403, std::nullopt, "expired"}, {200, "\"fresh\"", ""}});
  auto s = store(created(900, answered(1, 2)), 2);
  EXPECT_EQ(wait(s->putChunk(0, "x")), "\"fresh\"");
  const auto puts = service.puts();
  ASSERT_EQ(puts.size(), 2u);
  ASSERT_EQ(service.partRequests().size(), 1u);
  EXPECT_EQ(service.partRequests()[0].body, R"({"from":1,"to":2})");
  // The second PUT went to the URL of the forced fetch.
  EXPECT_EQ(service.url().toStdString() + puts[1].path + "?gen=1", service.partUrl(1, 1));

  // A second 403 is final for this call: no third PUT, no second refresh.
  service.answerPart(2, {{403, std::nullopt, "denied"}});
  const StoreException e = storeFailure(*s, 1);
  EXPECT_EQ(e.message(), "part 2: HTTP 403 denied");
  // The counts run on from the first half: 2 + 2 PUTs here and 1 + 1 fetches below.
  EXPECT_EQ(service.puts().size(), 4u);
  EXPECT_EQ(service.partRequests().size(), 2u);
}

TEST_F(StoreTest, TheCacheIsEmptiedOnceWithinTwoMinutesOfItsLifetime) {
  service.omitFromPartUrls({3});  // the refetch answers part 2 only
  auto s = store(created(900, answered(1, 3)), 3);
  // The cache is good for 900 - 120 = 780 s. At 779 s the URLs of the create answer still serve.
  now += 779s;
  wait(s->putChunk(0, "x"));
  EXPECT_EQ(service.partRequests().size(), 0u);

  now += 2s;  // 781 s after the fill
  wait(s->putChunk(1, "x"));
  ASSERT_EQ(service.partRequests().size(), 1u);
  EXPECT_EQ(service.puts().back().path, "/s/2");

  // The stale entry of part 3 went with the rest, and the fresh answer lacks it.
  try {
    wait(s->putChunk(2, "x"));
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("part 3"));
  }
  // A second fetch shows that part 3 was looked up anew. Had its old URL survived, the PUT would
  // have gone out without one.
  EXPECT_EQ(service.partRequests().size(), 2u);
}

// 60 - 120 is below zero, so the cache is out of date the moment it is filled, even with the clock
// at rest. The four URLs of the create answer go unused, and a fetched URL serves only the PUT
// that asked for it.
TEST_F(StoreTest, ALifetimeOf120SecondsOrLessFetchesForEveryPart) {
  auto s = store(created(60, answered(1, 4)), 4);
  for (qint64 i = 0; i < 3; ++i) wait(s->putChunk(i, "x"));
  EXPECT_EQ(service.partRequests().size(), 3u);
}

TEST_F(StoreTest, AnythingButA200WithAnETagIsAStoreException) {
  const std::string long5000(5000, 'z');
  struct Case {
    PutAnswer answer;
    QString message;
  };
  // A 201 or 204 fails even with an ETag, and an empty ETag counts as none. The message keeps the
  // space after the status when the body is empty, and a long body is cut to 200 characters and an
  // ellipsis.
  const std::vector<Case> cases = {
      {{201, "\"e\"", "created"}, "part 1: HTTP 201 created"},
      {{204, "\"e\"", ""}, "part 1: HTTP 204 "},
      {{200, std::nullopt, "ok"}, "part 1: no ETag"},
      {{200, "", "ok"}, "part 1: no ETag"},
      {{500, std::nullopt, long5000},
       "part 1: HTTP 500 " + QString(200, QChar('z')) + QChar(0x2026)},
  };
  auto s = store(created(900, answered(1, 1)), 1);
  for (const auto& c : cases) {
    service.answerPart(1, {c.answer});
    const StoreException e = storeFailure(*s, 0);
    EXPECT_EQ(e.message(), c.message);
    // The storage did answer, so there is no underlying error, and toString() adds nothing in
    // brackets as it does for a network failure.
    EXPECT_FALSE(e.cause());
    EXPECT_EQ(e.toString(), "StoreException: " + c.message);
  }
  // The limit itself is tested: 200 characters pass unchanged, and the 201st is replaced by the
  // ellipsis.
  EXPECT_EQ(_short(QString(200, 'a')), QString(200, 'a'));
  EXPECT_EQ(_short(QString(201, 'a')), QString(200, 'a') + QChar(0x2026));
}

TEST_F(StoreTest, ARedirectedPutIsAnAnswerAndIsNotFollowed) {
  // Part URLs carry no account secret, but the sealed part goes nowhere it was not sent.
  Loopback moved;
  moved.server.Put("/s/1", [&](const httplib::Request& req, httplib::Response& res) {
    moved.record(req);
    // A 307 asks the client to repeat the same method and body. The target would answer 200 with
    // an ETag, so a followed redirect would turn this failure into a success and show up in
    // service.puts().
    res.status = 307;
    res.set_header("Location", service.partUrl(1, 0));
  });
  moved.start();
  auto s = store(created(900, PartMap{{1, moved.url("/s/1")}}), 1);
  EXPECT_EQ(storeFailure(*s, 0).message(), "part 1: HTTP 307 ");
  EXPECT_EQ(moved.requests().size(), 1u);
  EXPECT_TRUE(service.puts().empty());
}

TEST_F(StoreTest, AFailedConnectionIsAStoreExceptionCarryingTheNetworkError) {
  // Starting a server and letting it go yields a port that was just free, so nothing should be
  // listening there when the store connects.
  int closedPort;
  {
    Loopback gone;
    gone.start();
    closedPort = gone.port;
  }
  const QString dead = QStringLiteral("http://127.0.0.1:%1/s/1").arg(closedPort);
  // An address where nobody answers and a string that is no usable URL must end the same way, as a
  // wrapped NetworkError.
  for (const QString& url : {dead, QStringLiteral("not a url at all")}) {
    auto s = store(created(900, PartMap{{1, url}}), 1);
    const StoreException e = storeFailure(*s, 0);
    EXPECT_EQ(e.message(), "part 1: network");
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), NetworkError);
    EXPECT_THAT(e.toString().toStdString(), HasSubstr("StoreException: part 1: network ("));
  }
}

TEST_F(StoreTest, ARefusedPartUrlRequestPassesUnwrappedAndIsNotRetried) {
  service.refusePartUrls(401);
  auto s = store(created(900), 5);
  try {
    wait(withRetry(kFourTries, [&] { return s->putChunk(0, "x"); }));
    FAIL();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.error(), "unauthorized");
  }
  EXPECT_EQ(service.partRequests().size(), 1u);
  EXPECT_TRUE(service.puts().empty());
}

// Behind a proxy, a service process that died with the request in flight is a 502 (or 503,
// 504): the part is tried again and the next process answers.
TEST_F(StoreTest, APartUrlRequestAProxyCouldNotAnswerIsRetried) {
  for (int status : {502, 503, 504}) {
    SCOPED_TRACE(status);
    service.refusePartUrls(status, 1);
    auto s = store(created(900), 5);
    EXPECT_EQ(wait(withRetry(kFourTries, [&] { return s->putChunk(0, "x"); })), "\"etag-1\"");
  }
}

TEST_F(StoreTest, APutThatMakesNoProgressTimesOut) {
  // Set before store() copies the pointer. 300 ms is far below the 20 s stall, so the client gives
  // up first.
  http = std::make_shared<HttpPut>(4, 300ms);
  service.stallPart(1);
  auto s = store(created(900, answered(1, 1)), 1);
  const StoreException e = storeFailure(*s, 0);
  service.release();
  EXPECT_EQ(e.message(), "part 1: network");
  try {
    std::rethrow_exception(e.cause());
  } catch (const NetworkError& cause) {
    // The message is the same as for a refused connection. Only the kind of the cause tells a
    // timeout apart.
    EXPECT_EQ(cause.kind(), NetworkError::Kind::Timeout);
  }
}

TEST_F(StoreTest, WithRetryRepeatsAFailingPartUntilItIsStored) {
  service.answerPart(1, {{500, std::nullopt, "busy"}, {503, std::nullopt, "busy"},
                       {200, "\"third\"", ""}});
  auto s = store(created(900, answered(1, 1)), 1);
  EXPECT_EQ(wait(withRetry(kFourTries, [&] { return s->putChunk(0, "x"); })), "\"third\"");
  EXPECT_EQ(service.puts().size(), 3u);
}

// A storage that is busy says for how long; the retry waits that long rather than its own
// short pauses, which would spend every try within the busy spell.
TEST_F(StoreTest, WithRetryWaitsAsLongAsABusyStorageAsks) {
  service.answerPart(1, {{503, std::nullopt, "slow down", "1"}, {200, "\"second\"", ""}});
  auto s = store(created(900, answered(1, 1)), 1);
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(wait(withRetry(kFourTries, [&] { return s->putChunk(0, "x"); })), "\"second\"");
  EXPECT_GE(clock.elapsed(), 950);
  EXPECT_EQ(service.puts().size(), 2u);
}

namespace {

// The co_return is never reached, but it makes this a coroutine. The exception is therefore kept
// in the task and thrown when the task is awaited, as with a real putChunk, and not out of the
// call itself. `calls` must outlive the task.
QCoro::Task<QString> failWith(std::exception_ptr error, int* calls) {
  ++*calls;
  std::rethrow_exception(error);
  co_return QString();
}

}  // namespace

TEST(WithRetry, GivesUpAfterTheFourthStoreExceptionWithGrowingPauses) {
  int calls = 0;
  QElapsedTimer clock;
  clock.start();
  try {
    wait(withRetry(kFourTries, [&] {
      return failWith(std::make_exception_ptr(StoreException(
                          QStringLiteral("part 1: try %1").arg(calls + 1))),
                      &calls);
    }));
    FAIL();
  } catch (const StoreException& e) {
    EXPECT_EQ(e.message(), "part 1: try 4");
  }
  EXPECT_EQ(calls, 4);
  // 50 + 100 + 200 ms; Qt's coarse timers may fire up to 5 % early.
  EXPECT_GE(clock.elapsed(), 330);
}

TEST(WithRetry, AnythingButAStoreExceptionFailsAtOnce) {
  const std::vector<std::exception_ptr> errors = {
      std::make_exception_ptr(ApiException(429, "rate_limited", "")),
      std::make_exception_ptr(NetworkError(NetworkError::Kind::Connection, "reset")),
      std::make_exception_ptr(CancelledException()),
  };
  for (const auto& error : errors) {
    int calls = 0;
    EXPECT_ANY_THROW(wait(withRetry(kFourTries, [&] { return failWith(error, &calls); })));
    EXPECT_EQ(calls, 1) << errorText(error).toStdString();
  }
}

TEST_F(StoreTest, APartThatAlwaysFailsEndsInItsFourthStoreException) {
  service.answerPart(1, {{500, std::nullopt, "broken"}});
  auto s = store(created(900, answered(1, 1)), 1);
  try {
    wait(withRetry(kFourTries, [&] { return s->putChunk(0, "x"); }));
    FAIL();
  } catch (const StoreException& e) {
    EXPECT_EQ(e.message(), "part 1: HTTP 500 broken");
  }
  EXPECT_EQ(service.puts().size(), 4u);
}
