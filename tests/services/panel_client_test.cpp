/*
 * Drives PanelClient against local servers and checks both ends: the request that reaches the
 * panel, and the JSON, session or PanelException that the caller gets. Fixture tests script an
 * answer, make a call and look at the outcome or the recorded request, while the others set up
 * their own servers for lost connections, time limits and redirects. HTTP handlers run on server
 * threads, so the fixture's answer and request list are used under its mutex. Handler state has to
 * outlive the server, which decides the order of declarations.
 */
#include "errors.h"
#include "loopback.h"
#include "panel_client.h"
#include "wait.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace kavro;
using kavro::test::wait;
using namespace std::chrono_literals;

namespace {

struct Answer {
  int status;
  std::string contentType;
  std::string body;
};

// A panel that answers every POST with the scripted answer and records what it got.
class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pattern matches any path, so a call to a wrong path is still answered and shows up in
    // the recorded request.
    panel.server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      requests.push_back(req);
      res.status = answer.status;
      res.set_content(answer.body, answer.contentType.c_str());
    });
    panel.start();
  }
  // The arguments come as status, body, type, while Answer holds status, type, body. The answer
  // stays in force for each later request until the next script().
  void script(int status, std::string body, std::string contentType = "application/json") {
    std::lock_guard lock(mutex);
    answer = {status, std::move(contentType), std::move(body)};
  }
  // Returns a copy, so the caller can read it without the lock. At least one request must have
  // arrived, since back() on an empty vector is undefined.
  httplib::Request lastRequest() {
    std::lock_guard lock(mutex);
    return requests.back();
  }
  // The long default keeps the head limit out of tests that are not about it. The "0" is the
  // version that appears in the User-Agent as KAVROFerrow/0.
  PanelClient client(std::chrono::milliseconds headLimit = 20s) {
    return PanelClient(panel.url(), QStringLiteral("0"), headLimit);
  }

  std::mutex mutex;
  Answer answer{200, "application/json", "{}"};
  std::vector<httplib::Request> requests;
  Loopback panel;  // last, so it stops before what its handler uses goes
};

// The PanelException of a call, or a test failure.
template <typename T>
std::optional<PanelException> failureOf(QCoro::Task<T> task) {
  // Only PanelException becomes a value. Another exception type passes through and fails the test,
  // and a call that succeeds gives nullopt, so callers assert the result before reading it.
  try {
    wait(std::move(task));
  } catch (const PanelException& e) {
    return e;
  }
  return std::nullopt;
}

// The sentence a device-limit answer gets when the panel sent a text of its own. It names the
// panel's host without the port.
QString hostSentence(const QString& message) {
  return message + QStringLiteral(" Remove one at 127.0.0.1 and try again.");
}

}  // namespace

// The kind depends on status, content type and text together. A 401 means wrong credentials only
// with a JSON object as its body; as HTML it is an unexpected answer. A 403 is a device limit
// whatever it says, and a text containing "device limit" in any case is one too, even with status
// 200 or 422. An empty message counts as none and gives the fixed sentence without the host.
TEST_F(PanelTest, MapsEveryAnswerToItsKindAndSentence) {
  struct Case {
    int status;
    std::string contentType;
    std::string body;
    PanelError kind;
    QString message;
  };
  // The later rows fix how the text is found and decoded. A list is joined, so ["first","second"]
  // reads "first; second"; a null message gives way to "error"; the number 42 becomes "42". JSON
  // that is not an object, such as [1,2], is unexpected. Bytes are decoded by the declared
  // charset: byte e9 is invalid as UTF-8 under application/json but reads as é in text/plain or
  // iso-8859-1, and an unknown charset makes the whole answer unexpected.
  const Case cases[] = {
      {401, "application/json", R"({"message":"wrong password"})", PanelError::credentials,
       "Email or password is not right."},
      {401, "text/html", "<html>Unauthorized</html>", PanelError::server,
       "Unexpected answer from the panel (401)."},
      {403, "application/json", R"({"message":""})", PanelError::deviceLimit,
       "This account has reached its device limit."},
      {403, "application/json", "{}", PanelError::deviceLimit, "This account has reached its device limit."},
      {403, "application/json", R"({"message":"Too many devices."})", PanelError::deviceLimit,
       hostSentence("Too many devices.")},
      {200, "application/json", R"({"error":"DEVICE LIMIT reached"})", PanelError::deviceLimit,
       hostSentence("DEVICE LIMIT reached")},
      {422, "application/json", R"({"message":["Device limit hit","sorry"]})", PanelError::deviceLimit,
       hostSentence("Device limit hit; sorry")},
      // A service without accounts: not a wrong password.
      {404, "application/json", R"({"status":false,"message":"This service offers no sign-in."})",
       PanelError::server,
       "Sign-in is not offered at " + panel.url() + ": that service has no accounts."},
      {429, "application/json", R"({"message":"slow down"})", PanelError::rateLimited,
       "Too many attempts. Wait a minute and try again."},
      {200, "application/json", R"({"status":false})", PanelError::server,
       "The panel refused the request (200)."},
      {200, "application/json", R"({"status":false,"message":null,"error":"Account disabled"})",
       PanelError::server, "Account disabled"},
      {500, "application/json", R"({"message":["first","second"]})", PanelError::server, "first; second"},
      {500, "application/json", "{}", PanelError::server, "The panel refused the request (500)."},
      {400, "application/json", R"({"message":42})", PanelError::server, "42"},
      {200, "application/json", "[1,2]", PanelError::server, "Unexpected answer from the panel (200)."},
      {502, "text/html", "<h1>Bad gateway</h1>", PanelError::server, "Unexpected answer from the panel (502)."},
      {200, "application/json", "{\"message\":\"caf\xe9\"}", PanelError::server,
       "Unexpected answer from the panel (200)."},  // not UTF-8
      {200, "text/plain", "{\"status\":false,\"message\":\"caf\xe9\"}", PanelError::server,
       QStringLiteral("caf\u00e9")},  // no charset: Latin-1
      {200, "application/json; charset=iso-8859-1", "{\"status\":false,\"message\":\"\xe9t\xe9\"}",
       PanelError::server, QStringLiteral("\u00e9t\u00e9")},
      {200, "application/json; charset=x-unknown", R"({"status":false})", PanelError::server,
       "Unexpected answer from the panel (200)."},
  };
  // One client serves all rows, so an answer must not affect how the next one is read.
  auto panelClient = client();
  for (const Case& c : cases) {
    // All rows fail at the same source lines, so the trace tells which one it was.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    script(c.status, c.body, c.contentType);
    const auto failure = failureOf(panelClient._send(QStringLiteral("/api/login")));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), c.kind);
    EXPECT_EQ(failure->message(), c.message);
  }

  // Anything below 400 without "status": false is success, including "status": "false".
  for (const std::string ok : {R"({"status":true})", R"({"status":"false"})", "{}"}) {
    script(201, ok);
    EXPECT_EQ(wait(panelClient._send(QStringLiteral("/api/x"))), Json::parse(ok));
  }
}

TEST_F(PanelTest, LoginSendsTheTrimmedAddressAndReturnsTheSession) {
  // The address differs in case from the one typed below, which shows whose spelling ends up in
  // the session.
  script(200, R"({"access_token":"tok-1","user":{"email":"Ann@Example.com"}})");
  auto panelClient = client();
  const PanelSession session =
      wait(panelClient.login(QStringLiteral("  ann@example.com \n"), QStringLiteral(" pass word "),
                             QStringLiteral("dev-1")));
  EXPECT_EQ(session.accessToken, u"tok-1");
  EXPECT_EQ(session.email, u"Ann@Example.com");  // as the panel reports it

  const auto req = lastRequest();
  EXPECT_EQ(req.path, "/api/login");
  // Compared as text, so the order of the keys counts too. The address has lost its surrounding
  // blanks, while the password keeps its own, as they may be part of it.
  EXPECT_EQ(req.body,
            R"({"email":"ann@example.com","password":" pass word ","device_id":"dev-1",)"
            R"("device_name":"KAVROFerrow","device_type":"desktop","platform":"macos"})");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(req.get_header_value("Accept"), "application/json");
  EXPECT_EQ(req.get_header_value("User-Agent"), "KAVROFerrow/0");
  EXPECT_FALSE(req.has_header("Authorization"));

  // Without a user, with a null user or with a null email, the session falls back to the address
  // as sent, that is trimmed.
  for (const std::string answer : {R"({"access_token":"tok-2"})", R"({"access_token":"tok-2","user":null})",
                                   R"({"access_token":"tok-2","user":{"email":null}})"}) {
    script(200, answer);
    EXPECT_EQ(wait(panelClient.login(QStringLiteral(" bo@example.com "), "pw", "dev")).email,
              u"bo@example.com");
  }
}

TEST_F(PanelTest, LoginWithoutAUsableSessionFails) {
  auto panelClient = client();
  // A token that is empty, a number, missing or null is no session, although the panel answered
  // 200.
  for (const std::string answer : {R"({"access_token":""})", R"({"access_token":5})", R"({"user":{}})",
                                   R"({"access_token":null})"}) {
    SCOPED_TRACE(answer);
    script(200, answer);
    const auto failure = failureOf(panelClient.login("a@b.c", "pw", "dev"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), PanelError::server);
    EXPECT_EQ(failure->message(), u"The panel did not return a session.");
  }
  script(200, R"({"access_token":"tok","user":"ann"})");
  // A user that is neither an object nor null is a TypeError even with a good token. failureOf
  // would not catch that type, so the call is checked directly.
  EXPECT_THROW(wait(panelClient.login("a@b.c", "pw", "dev")), TypeError);
}

TEST_F(PanelTest, LogoutSendsTheTokenWithoutABodyAndNeverFails) {
  auto panelClient = client();
  // The panel fails the request with an HTML page. Logout swallows that, so the recorded request
  // is the only proof that the token was sent.
  script(500, "<html>down</html>", "text/html");
  EXPECT_NO_THROW(wait(panelClient.logout(QStringLiteral("tok-9"))));
  const auto req = lastRequest();
  EXPECT_EQ(req.path, "/api/logout");
  EXPECT_EQ(req.get_header_value("Authorization"), "Bearer tok-9");
  // With no body there is no type to declare.
  EXPECT_FALSE(req.has_header("Content-Type"));
  EXPECT_TRUE(req.body.empty());

  // Here the connection itself should fail, which logout must swallow as well.
  PanelClient unreachable(QUrl(QStringLiteral("http://127.0.0.1:1")), QStringLiteral("0"));
  EXPECT_NO_THROW(wait(unreachable.logout(QStringLiteral("tok-9"))));
}

TEST(PanelNetwork, NoConnectionProtocolFailureAndTimeOut) {
  // A port nobody listens on any more.
  QTcpServer closed;
  // listen() without a port takes any free one. Closing the server afterwards leaves a port number
  // where a connection is refused.
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const quint16 closedPort = closed.serverPort();
  closed.close();
  PanelClient refused(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort)), "0");
  auto failure = failureOf(refused._send("/api/login"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), PanelError::network);
  EXPECT_EQ(failure->message(),
            u"Could not reach the Halcyra panel. Check your connection or turn on the VPN.");

  // Servers that speak HTTP wrongly or not at all, answering one fixed text and hanging up.
  auto rawServer = [](QTcpServer& server, QByteArray answer) {
    // The lambda returns a value, so ASSERT_TRUE, which returns nothing, would not compile here.
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
    // Captures the server by reference, so it must outlive the connection, and the answer by
    // value. The slots run on the test's own thread while wait() lets events through.
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, answer] {
      QTcpSocket* socket = server.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, answer] {
        socket->readAll();
        socket->write(answer);
        socket->disconnectFromHost();
      });
    });
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()));
  };
  // Not HTTP: Qt reports only the hang-up, so this reads as a lost connection.
  QTcpServer smtp;
  PanelClient confused(rawServer(smtp, "220 SMTP ready, not HTTP\r\n\r\n"), "0");
  failure = failureOf(confused._send("/api/login"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), PanelError::network);
  EXPECT_EQ(failure->message(),
            u"Could not reach the Halcyra panel. Check your connection or turn on the VPN.");

  // A body that is not in its declared encoding, and a redirect loop.
  QTcpServer badGzip;
  // The length matches the five bytes of "hello", so the transfer is complete and only the gzip
  // decoding fails.
  PanelClient corrupt(
      rawServer(badGzip, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         "Content-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello"),
      "0");
  Loopback looping;
  looping.server.Post("/loop", [](const httplib::Request&, httplib::Response& res) {
    // A 307 keeps the method, so each hop comes back to this POST handler until the client gives
    // up.
    res.status = 307;
    res.set_header("Location", "/loop");
  });
  looping.start();
  PanelClient loop(looping.url(), "0");
  // Both servers were reached, and the expected sentence is the short one, without the advice
  // about the connection or the VPN.
  for (auto* client : {&corrupt, &loop}) {
    failure = failureOf(client->_send(client == &loop ? "/loop" : "/api/login"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), PanelError::network);
    EXPECT_EQ(failure->message(), u"Could not reach the Halcyra panel.");
  }
}

TEST(PanelNetwork, TheLimitCoversTheHeadNotTheBody) {
  std::mutex mutex;
  std::condition_variable released;
  // Guarded by the mutex. The handler waits on this flag and not on the notification alone, so a
  // release that comes before the wait is not lost.
  bool release = false;
  Loopback panel;
  // Holds the answer back until the test lets it go, so no thread outlives the test.
  panel.server.Post("/slow-head", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
    res.set_content("{}", "application/json");
  });
  // Sends the head at once and the body only after twice the limit.
  panel.server.Post("/slow-body", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      // The offset counts the body bytes sent so far. The first call sees 0, sleeps and writes the
      // 6 bytes of {"ok":, and the second sees 6 and writes the rest.
      if (offset == 0) {
        std::this_thread::sleep_for(2s);
        sink.write("{\"ok\":", 6);
        return true;
      }
      sink.write("true}", 5);
      sink.done();
      return true;
    });
  });
  panel.start();

  // A limit long enough for a head to arrive in the sanitizer trees on a busy machine.
  PanelClient panelClient(panel.url(), "0", 1s);
  const auto failure = failureOf(panelClient._send("/slow-head"));
  {
    // Released before the first assertion. If ASSERT_TRUE left the test earlier, the handler would
    // still be waiting while the server is being destroyed.
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), PanelError::network);
  EXPECT_EQ(failure->message(), u"The Halcyra panel took too long to answer.");

  // The body ends about two seconds after the head, past the one-second limit, yet the call
  // succeeds with both chunks joined.
  EXPECT_EQ(wait(panelClient._send("/slow-body")), Json::parse(R"({"ok":true})"));
}

TEST(PanelRedirects, NoPasswordOrTokenLeavesThePanelsOrigin) {
  // Another origin (same host, other port) that would accept anything it got.
  Loopback other;
  other.server.Post(".*", [&other](const httplib::Request& req, httplib::Response& res) {
    other.record(req);
    // A valid session, so a client that followed the redirect would log in with "caught" instead
    // of failing and the test would notice.
    res.set_content(R"({"access_token":"caught"})", "application/json");
  });
  other.start();
  // A panel that sends both calls on to the other origin, preserving method and body.
  Loopback panel;  // after other, so it stops first
  const std::string away = other.url().toStdString();
  panel.server.Post("/api/(login|logout)",
                    [&panel, away](const httplib::Request& req, httplib::Response& res) {
                      panel.record(req);
                      // Both codes tell a client to repeat the same method and body, so following
                      // them would hand over the password or the token.
                      res.status = req.path == "/api/login" ? 307 : 308;
                      res.set_header("Location", away + req.path);
                    });
  panel.start();

  PanelClient client(panel.url(), "0");
  const auto failure = failureOf(client.login("ann@example.com", "secret pw", "dev-1"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), PanelError::server);
  EXPECT_EQ(failure->message(), QStringLiteral("The Halcyra panel redirected to another site (%1); "
                                               "nothing was sent there. Try again later.")
                                    .arg(other.url()));
  EXPECT_NO_THROW(wait(client.logout(QStringLiteral("tok-9"))));
  // One login and one logout. Logout hides its failures, so this count shows that its request
  // really went out and was redirected.
  EXPECT_EQ(panel.requests().size(), 2u);
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(other.requests().empty()) << other.requests().front().path;
}

TEST(PanelRedirects, ARedirectWithinTheOriginStillSignsIn) {
  Loopback panel;
  const std::string moved = "/v2/login";
  panel.server.Post("/api/login", [&panel](const httplib::Request& req, httplib::Response& res) {
    panel.record(req);
    // A 308 keeps method and body, so the login has to arrive at the new path as a POST with its
    // password.
    res.status = 308;
    res.set_header("Location", "/v2/login");  // relative
  });
  panel.server.Post("/v2/login", [&panel](const httplib::Request& req, httplib::Response& res) {
    panel.record(req);
    res.set_content(R"({"access_token":"tok-1","user":{"email":"ann@example.com"}})",
                    "application/json");
  });
  // A 303 names a page to fetch, not a place to post to again.
  panel.server.Post("/api/logout", [&panel](const httplib::Request& req, httplib::Response& res) {
    panel.record(req);
    res.status = 303;
    res.set_header("Location", "/signed-out");
  });
  // Registered for GET only, so a client that posted again would find no handler here.
  panel.server.Get("/signed-out", [&panel](const httplib::Request& req, httplib::Response& res) {
    panel.record(req);
    res.set_content("{}", "application/json");
  });
  panel.start();
  PanelClient client(panel.url(), "0");
  const PanelSession session = wait(client.login("ann@example.com", "pw", "dev-1"));
  EXPECT_EQ(session.accessToken, u"tok-1");
  // Uses _send because logout would hide a failure and returns no body to compare.
  EXPECT_EQ(wait(client._send("/api/logout")), Json::object());
  const auto requests = panel.requests();
  // Two requests for each call: 0 and 1 are the login and its repeat at the new path, 2 and 3 the
  // logout and the page fetched after it.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "POST " + moved);
  EXPECT_NE(requests[1].body.find(R"("password":"pw")"), std::string::npos);
  EXPECT_EQ(requests[3].method + " " + requests[3].path, "GET /signed-out");
}
