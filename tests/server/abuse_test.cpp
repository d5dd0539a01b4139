// What a client that does not play by the rules can cost the service: requests written by
// hand on raw loopback sockets, because a well-behaved HTTP client cannot send them.

#include "client_address.h"
#include "server_fixture.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro::server::test {
namespace {

// A connected socket to the server, from the loopback address `from`; with `receiveBuffer`,
// one that holds only that much of what the server sends until it is read.
int connectFrom(int port, const char* from = "127.0.0.1", int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// Sends `head` and then what `next` gives until it gives nothing or the server stops
// taking it, from a second thread (the server may answer before reading it all); returns
// the status of the answer (0: none came).
int statusOfStreamed(int port, const std::string& head, const std::function<std::string()>& next,
                     const char* from = "127.0.0.1") {
  int fd = connectFrom(port, from);
  std::thread sender([&] {
    auto sendAll = [&](const std::string& data) {
      for (size_t sent = 0; sent < data.size();) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
      }
      return true;
    };
    if (!sendAll(head)) return;
    for (std::string piece = next(); !piece.empty() && sendAll(piece); piece = next()) {
    }
  });
  std::string answer;
  char buffer[4096];
  while (answer.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, size_t(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

// The status of the answer to `request`, sent whole; 0 when none came.
int statusOf(int port, const std::string& request, const char* from = "127.0.0.1") {
  return statusOfStreamed(port, request, [] { return std::string(); }, from);
}

// A normal client from the usual address asks /v1/me `times` times, `pause` apart: each is
// answered with 200, and none takes a second.
void expectAnsweredWithinASecond(int port, int times, std::chrono::milliseconds pause) {
  httplib::Client normal("127.0.0.1", port);
  normal.set_connection_timeout(1);
  normal.set_read_timeout(1);
  int64_t slowestMs = 0;
  for (int i = 0; i < times; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto me = normal.Get("/v1/me");
    ASSERT_TRUE(me) << httplib::to_string(me.error()) << " on request " << i;
    EXPECT_EQ(me->status, 200);
    slowestMs = std::max<int64_t>(slowestMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started).count());
    std::this_thread::sleep_for(pause);
  }
  EXPECT_LT(slowestMs, 1000);
}

std::string getWithHeaders(int count, size_t valueSize = 8) {
  std::string request = "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (int i = 0; i < count; ++i)
    request += "X-Pad-" + std::to_string(i) + ": " + std::string(valueSize, 'v') + "\r\n";
  return request + "\r\n";
}

TEST_F(ServerTest, OversizedHeadersAreRefusedBeforeTheyAreParsed) {
  int port = server->port();
  EXPECT_EQ(statusOf(port, getWithHeaders(100'000)), 431);  // 1.9 MB in many small headers
  EXPECT_EQ(statusOf(port, getWithHeaders(60, 1000)), 431);  // 60 kB in few headers
  // Ordinary requests stay well inside the limits.
  EXPECT_EQ(statusOf(port, getWithHeaders(90)), 200);
  EXPECT_EQ(statusOf(port, getWithHeaders(20, 1000)), 200);
}

// The most this process has held in memory since the last call, in MiB.
int64_t peakMiBSinceLast() {
  int64_t peakKiB = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) peakKiB = std::stoll(line.substr(6));
  std::ofstream("/proc/self/clear_refs") << "5";  // starts the peak anew from what is held now
  return peakKiB / 1024;
}

constexpr int64_t kGiB = 1024 * kMiB;

// `size` zero bytes, gzip-compressed: about a thousandth of it.
std::string gzipBomb(int64_t size) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(kMiB, '\0'), out, piece(kMiB, '\0');
  for (int64_t left = size; left >= 0; left -= kMiB) {
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = uInt(std::min<int64_t>(left, kMiB));
    const int flush = left <= kMiB ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(piece.data());
      z.avail_out = uInt(piece.size());
      deflate(&z, flush);
      out.append(piece.data(), piece.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&z);
  return out;
}

// `size` zero bytes, brotli-compressed: a few kilobytes.
std::string brotliBomb(int64_t size) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 1);
  std::string zeros(kMiB, '\0'), out;
  for (int64_t left = size;; left -= kMiB) {
    size_t inLeft = size_t(std::min<int64_t>(left, kMiB));
    const uint8_t* in = reinterpret_cast<const uint8_t*>(zeros.data());
    const auto op = left <= kMiB ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    do {
      size_t outLeft = 0;
      EXPECT_TRUE(BrotliEncoderCompressStream(state, op, &inLeft, &in, &outLeft, nullptr, nullptr));
      size_t available = 0;
      const uint8_t* produced = BrotliEncoderTakeOutput(state, &available);
      out.append(reinterpret_cast<const char*>(produced), available);
    } while (inLeft > 0 || BrotliEncoderHasMoreOutput(state));
    if (op == BROTLI_OPERATION_FINISH && BrotliEncoderIsFinished(state)) break;
  }
  BrotliEncoderDestroyInstance(state);
  return out;
}

// The library unpacks gzip and brotli request bodies into memory, and buffers chunked
// bodies and bodies without a length, before anything checks their size: each of these
// cost the service as much memory as it unpacked or was sent. Each is refused after no
// more than the route's limit, and the service's memory stays where it was.
TEST_F(ServerTest, RequestBodiesAreBoundedByTheBytesThatArrive) {
  const std::string gzip = gzipBomb(2 * kGiB), brotli = brotliBomb(2 * kGiB);
  ASSERT_LT(gzip.size(), size_t(3 * kMiB));
  ASSERT_LT(brotli.size(), size_t(kMiB));
  // `total` bytes of JSON-looking filler in pieces of 64 KiB, optionally framed as chunks.
  auto filler = [](int64_t total, bool chunked) {
    return [total, chunked, sent = int64_t(0)]() mutable -> std::string {
      if (sent >= total) return chunked && sent++ == total ? "0\r\n\r\n" : "";
      std::string piece(64 * 1024, ' ');
      sent += int64_t(piece.size());
      return chunked ? "10000\r\n" + piece + "\r\n" : piece;
    };
  };
  auto once = [](const std::string& body) {
    return [&body, done = false]() mutable { return std::exchange(done, true) ? std::string() : body; };
  };
  const std::string create = "POST /v1/transfers HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::function<std::string()> body;
    int status;
  };
  Case cases[] = {
      {"gzip unpacking to 2 GiB",
       create + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip.size()) + "\r\n\r\n", once(gzip), 415},
      {"brotli unpacking to 2 GiB",
       create + "Content-Encoding: br\r\nContent-Length: " + std::to_string(brotli.size()) + "\r\n\r\n", once(brotli),
       415},
      {"300 MiB chunked", create + "Transfer-Encoding: chunked\r\n\r\n", filler(300 * kMiB, true), 413},
      {"300 MiB without a length", create + "\r\n", filler(300 * kMiB, false), 413},
      {"2 MiB with its length", create + "Content-Length: " + std::to_string(2 * kMiB) + "\r\n\r\n",
       filler(2 * kMiB, false), 413},
      {"a gzip part", "PUT /s/AAAAAAAAAAAAAAAAAAAAAA/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\n"
                      "Content-Length: " + std::to_string(gzip.size()) + "\r\n\r\n", once(gzip), 415},
  };
  peakMiBSinceLast();
  const int64_t before = peakMiBSinceLast();
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(statusOfStreamed(server->port(), c.head, c.body), c.status);
    EXPECT_LT(peakMiBSinceLast() - before, 150);
  }
  // A body within the limit, chunked or not, is still read.
  EXPECT_EQ(post("/v1/transfers", createBody(1))->status, 201);
  const std::string body = createBody(1, "device-chunked").dump();
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  EXPECT_EQ(statusOfStreamed(server->port(), create + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
                             once(size + ("\r\n" + body + "\r\n0\r\n\r\n"))),
            201);
}

class SlowClientTest : public ServerTest {
 protected:
  void configure(ServerOptions& o) override { o.connections.headerSeconds = 2; }
};

// Connections that trickle their headers (or send nothing) from one address hold at most a
// few workers, and only for the header time; everyone else is still answered.
TEST_F(SlowClientTest, SlowConnectionsFromOneAddressLeaveTheServiceAnswering) {
  int port = server->port();
  std::vector<int> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(connectFrom(port, "127.0.0.2"));
    ::send(slow.back(), "GET /v1/me HTTP/1.1\r\nHost: 1", 29, MSG_NOSIGNAL);
  }
  httplib::Client normal("127.0.0.1", port);
  normal.set_connection_timeout(1);
  normal.set_read_timeout(1);
  auto me = normal.Get("/v1/me");
  ASSERT_TRUE(me) << httplib::to_string(me.error());
  EXPECT_EQ(me->status, 200);

  // Each slow connection ends: refused at once for being one too many, or closed when its
  // header time runs out.
  int refused = 0, closed = 0;
  for (int fd : slow) {
    char buffer[512];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0 && std::string(buffer, size_t(n)).rfind("HTTP/1.1 503", 0) == 0) ++refused;
    else if (n >= 0) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(refused + closed, 50);
  EXPECT_GE(refused, 50 - 2 * ServerOptions{}.connections.maxConnectionsPerAddress);
}

// A client keeps connections open between its requests (browsers six, the app a few per
// pool); at its address's limit these idle ones make room instead of the new one failing.
TEST_F(ServerTest, IdleKeepAliveConnectionsMakeRoomForNewOnes) {
  int port = server->port();
  const int limit = ServerOptions{}.connections.maxConnectionsPerAddress;
  std::vector<int> idle;
  for (int i = 0; i < limit; ++i) {
    idle.push_back(connectFrom(port, "127.0.0.2"));
    const std::string get = "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(idle.back(), get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    char buffer[4096];
    ASSERT_GT(::recv(idle.back(), buffer, sizeof buffer, 0), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // each back in its idle wait
  for (int i = 0; i < 3; ++i) EXPECT_EQ(statusOf(port, getWithHeaders(1), "127.0.0.2"), 200);
  // The room came from idle connections closed by the service.
  int closed = 0;
  for (int fd : idle) {
    // Past what is left of its answer (the body may have come in a later segment).
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    }
    closed += n == 0;
    ::close(fd);
  }
  EXPECT_GE(closed, 1);
}

// The same with one connection per address: each new connection is served by another of the
// service's I/O threads than the idle one it replaces, which is closed all the same.
class OneConnectionPerAddressTest : public ServerTest {
 protected:
  void configure(ServerOptions& o) override { o.connections.maxConnectionsPerAddress = 1; }
};

TEST_F(OneConnectionPerAddressTest, EachNewConnectionReplacesTheIdleOne) {
  const int port = server->port();
  const std::string get = "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> connections;
  for (int i = 0; i < 6; ++i) {
    connections.push_back(connectFrom(port, "127.0.0.3"));
    ASSERT_EQ(::send(connections.back(), get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    char buffer[4096];
    ssize_t n = ::recv(connections.back(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "connection " << i;
    EXPECT_EQ(std::string(buffer, size_t(n)).rfind("HTTP/1.1 200", 0), 0u) << "connection " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // back in its idle wait
  }
  for (int fd : connections) ::close(fd);
}

// Connections are limited per address, so several addresses together could still hold every
// worker; there are enough workers that a handful of addresses cannot.
TEST_F(SlowClientTest, SlowConnectionsFromSeveralAddressesLeaveTheServiceAnswering) {
  int port = server->port();
  std::vector<int> slow;
  // In networks of their own, as the budget per network would otherwise be what holds them.
  for (const char* from : {"127.0.1.2", "127.0.2.3", "127.0.3.4", "127.0.4.5"}) {
    for (int i = 0; i < ServerOptions{}.connections.maxConnectionsPerAddress; ++i) {
      slow.push_back(connectFrom(port, from));
      ::send(slow.back(), "PUT /s/x/1 HTTP/1.1\r\nContent-Length: 8388624\r\n\r\nx", 50, MSG_NOSIGNAL);
    }
  }
  httplib::Client normal("127.0.0.1", port);
  normal.set_connection_timeout(1);
  normal.set_read_timeout(1);
  auto me = normal.Get("/v1/me");
  ASSERT_TRUE(me) << httplib::to_string(me.error());
  EXPECT_EQ(me->status, 200);
  for (int fd : slow) ::close(fd);
}

// A client that trickles its headers or its body costs the service a socket, not a worker:
// 300 of them, from 60 addresses in 12 networks (each under its budgets), leave a normal
// client answered within a second throughout, though there are 64 workers.
class ManySlowClientsTest : public ServerTest {
 protected:
  void configure(ServerOptions& o) override { o.connections.headerSeconds = 10; }
};

TEST_F(ManySlowClientsTest, ThreeHundredTricklingConnectionsLeaveOthersAnswered) {
  const int port = server->port();
  std::vector<int> slow;
  for (int network = 1; network <= 12; ++network) {
    for (int host = 1; host <= 5; ++host) {
      const std::string from = "127.0." + std::to_string(10 + network) + "." + std::to_string(host);
      for (int i = 0; i < 5; ++i) {
        slow.push_back(connectFrom(port, from.c_str()));
        const std::string start = i % 2 ? "GET /v1/me HTTP/1.1\r\nHost: 1"
                                        : "POST /v1/transfers HTTP/1.1\r\nHost: 1\r\nContent-Type: application/json\r\n"
                                          "Content-Length: 400\r\n\r\n{";
        ASSERT_EQ(::send(slow.back(), start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
      }
    }
  }
  ASSERT_EQ(slow.size(), 300u);
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (int fd : slow) ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  ASSERT_NO_FATAL_FAILURE(expectAnsweredWithinASecond(port, 20, std::chrono::milliseconds(150)));
  // None of them was refused: they were all still being waited for.
  int answered = 0;
  for (int fd : slow) {
    char buffer[16];
    answered += ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0;
  }
  EXPECT_EQ(answered, 0);
  trickling = false;
  trickle.join();
  for (int fd : slow) ::close(fd);
}

// Connections are also limited per network (an IPv4 /24): many addresses of one network
// together get no more than the network's budget, and other networks are not held up.
TEST_F(SlowClientTest, ConnectionsAreLimitedPerNetworkAsWellAsPerAddress) {
  int port = server->port();
  const ConnectionLimits limits;
  std::vector<int> slow;
  int refused = 0;
  for (int host = 2; host < 2 + 5; ++host) {  // 5 addresses of 127.0.3.0/24, 8 each: 40
    const std::string from = "127.0.3." + std::to_string(host);
    for (int i = 0; i < limits.maxConnectionsPerAddress; ++i) {
      slow.push_back(connectFrom(port, from.c_str()));
      ::send(slow.back(), "GET /v1/me HTTP/1.1\r\nHost: 1", 29, MSG_NOSIGNAL);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // each taken in or refused
  for (int fd : slow) {
    char buffer[512];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    refused += n > 0 && std::string(buffer, size_t(n)).rfind("HTTP/1.1 503", 0) == 0;
  }
  EXPECT_EQ(refused, 5 * limits.maxConnectionsPerAddress - limits.maxConnectionsPerNetwork);
  EXPECT_EQ(statusOf(port, getWithHeaders(0), "127.0.4.1"), 200);  // another network
  EXPECT_EQ(statusOf(port, getWithHeaders(0), "127.0.3.9"), 503);  // a fresh address of the full one
  for (int fd : slow) ::close(fd);
}

TEST(ConnectionBudgets, NetworksAreIPv4Slash24AndIPv6Slash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"198.51.100.7", "198.51.100.0/24"},
      {"::ffff:198.51.100.7", "198.51.100.0/24"},  // an IPv4 client of a dual-stack socket
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
  };
  for (const auto& [address, network] : cases) EXPECT_EQ(networkKey(address), network) << address;
  EXPECT_EQ(canonicalAddress("::ffff:198.51.100.7"), "198.51.100.7");
}

// Part downloads to readers that stop reading hold no worker: the answer goes out from the
// part's file as they take it, so more of them than there are workers leave the API and
// other downloads answered; each is dropped once its least rate runs out.
class SlowReaderTest : public ServerTest {
 protected:
  void configure(ServerOptions& o) override {
    o.threads = 6;
    o.connections.reservedWorkers = 2;
    o.connections.minResponseBytesPerSecond = 1 << 20;
    o.connections.responseGraceSeconds = 1;
  }
};

TEST_F(SlowReaderTest, ReadersThatStallHoldNoWorkerAndAreDropped) {
  KAVRO_DISK_ONLY("parts in a bucket are downloaded from the bucket, not from the service");
  auto created = create(kChunk, "device-slow");
  ASSERT_EQ(complete(created, uploadAll(created, bytes(kChunk)))->status, 200);
  const std::string get = "GET /t/" + created["id"].get<std::string>() + "/parts/1 HTTP/1.1\r\nHost: 1\r\n\r\n";
  const int port = server->port();
  std::vector<int> stalled;
  for (int i = 0; i < 12; ++i) {  // twice as many as there are workers
    stalled.push_back(connectFrom(port, ("127.0.5." + std::to_string(i + 1)).c_str(), 4096));
    ASSERT_EQ(::send(stalled.back(), get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(statusOf(port, get, "127.0.6.1"), 200) << "the stalled readers hold the workers";
  httplib::Client normal("127.0.0.1", port);
  normal.set_connection_timeout(1);
  normal.set_read_timeout(1);
  auto me = normal.Get("/v1/me");
  ASSERT_TRUE(me) << httplib::to_string(me.error());
  EXPECT_EQ(me->status, 200);

  // Past their time (the grace, and what the kernel took of the part at the least rate),
  // they are gone.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  for (int fd : stalled) {
    size_t received = 0;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received += size_t(n);
    EXPECT_LT(received, size_t(partSize(kChunk, 1))) << "the reader was served whole, not dropped";
    ::close(fd);
  }
}

// Part bodies are read, and answers written, by the service's I/O thread at the client's
// pace: 300 connections from 60 addresses that trickle part bodies or stall reading a part
// leave a normal client answered within a second, and a part upload and download from a
// good client go through, though there are 64 workers.
TEST_F(ManySlowClientsTest, ThreeHundredSlowPartTransfersLeaveWorkersFree) {
  KAVRO_DISK_ONLY("parts in a bucket move between the client and the bucket, not the service");
  const int port = server->port();
  auto uploads = create(64 * kChunk, "device-slow-up");
  auto downloads = create(kChunk, "device-slow-down");
  ASSERT_EQ(complete(downloads, uploadAll(downloads, bytes(kChunk)))->status, 200);
  const std::string get = "GET /t/" + downloads["id"].get<std::string>() + "/parts/1 HTTP/1.1\r\nHost: 1\r\n\r\n";
  std::vector<int> trickling, stalled;
  for (int network = 1; network <= 12; ++network) {
    for (int host = 1; host <= 5; ++host) {
      const std::string from = "127.0." + std::to_string(40 + network) + "." + std::to_string(host);
      for (int i = 0; i < 5; ++i) {
        if (i < 3) {
          const auto& part = uploads["parts"][trickling.size() % 64];
          trickling.push_back(connectFrom(port, from.c_str()));
          const std::string start = "PUT " + local(part["url"]) + " HTTP/1.1\r\nHost: 1\r\nContent-Length: " +
                                    std::to_string(partSize(64 * kChunk, part["n"])) + "\r\n\r\nx";
          ASSERT_EQ(::send(trickling.back(), start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
        } else {
          stalled.push_back(connectFrom(port, from.c_str(), 4096));
          ASSERT_EQ(::send(stalled.back(), get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
        }
      }
    }
  }
  ASSERT_EQ(trickling.size() + stalled.size(), 300u);
  std::atomic<bool> going{true};
  std::thread trickle([&] {
    while (going) {
      for (int fd : trickling) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  struct Stop {  // also when an assertion ends the test early
    std::atomic<bool>& going;
    std::thread& thread;
    void now() {
      going = false;
      if (thread.joinable()) thread.join();
    }
    ~Stop() { now(); }
  } stop{going, trickle};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // each taken in
  ASSERT_NO_FATAL_FAILURE(expectAnsweredWithinASecond(port, 10, std::chrono::milliseconds(100)));
  // A good client's part goes up, and one comes down, while all of them are open.
  auto good = create(kChunk, "device-good");
  auto etags = uploadAll(good, bytes(kChunk, 7));
  EXPECT_EQ(etags.size(), 1u);
  auto part = client().Get("/t/" + downloads["id"].get<std::string>() + "/parts/1");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 200);
  EXPECT_EQ(int64_t(part->body.size()), partSize(kChunk, 1));
  // None of the trickling uploads was refused: they were all still being read.
  int answered = 0;
  for (int fd : trickling) {
    char buffer[16];
    answered += ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0;
  }
  EXPECT_EQ(answered, 0);
  stop.now();
  for (int fd : trickling) ::close(fd);
  for (int fd : stalled) ::close(fd);
}

// A part body that comes fast goes to its worker before its end, and one that then stops
// lets the worker go within seconds instead of holding it at the least rate.
class StoppedBodyTest : public ServerTest {
 protected:
  void configure(ServerOptions& o) override {
    o.threads = 4;
    o.connections.reservedWorkers = 2;  // two workers for transfers
    // Should a body not go to its worker early (a loaded machine), the room drops it soon too.
    o.connections.minBodyBytesPerSecond = 16 << 20;
    o.connections.bodyGraceSeconds = 1;
  }
};

TEST_F(StoppedBodyTest, AFastBodyThatStopsLetsItsWorkerGo) {
  KAVRO_DISK_ONLY("parts in a bucket are uploaded to the bucket, not the service");
  const int port = server->port();
  auto created = create(kChunk, "device-stop");
  const std::string url = created["parts"][0]["url"];
  const std::string head = "PUT " + local(url) + " HTTP/1.1\r\nHost: 1\r\nContent-Length: " +
                           std::to_string(partSize(kChunk, 1)) + "\r\n\r\n";
  const std::string half = head + bytes(3 * kMiB);
  std::vector<int> stopped;
  for (int i = 0; i < 2; ++i) {  // as many as transfers have workers
    stopped.push_back(connectFrom(port, ("127.0.7." + std::to_string(i + 1)).c_str()));
    int big = 8 << 20;
    ::setsockopt(stopped.back(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ASSERT_EQ(::send(stopped.back(), half.data(), half.size(), MSG_NOSIGNAL), ssize_t(half.size()));
  }
  for (int fd : stopped) {
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, size_t(n));
    EXPECT_EQ(n, 0) << "the service never ended it";  // the receive time-out is 30 s
    if (!answer.empty()) EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    ::close(fd);
  }
  auto etags = uploadAll(created, bytes(kChunk));
  ASSERT_EQ(etags.size(), 1u);
  EXPECT_EQ(complete(created, etags)->status, 200);
}

// The service keeps at most so many connections open, and part transfers (which take
// minutes at a client's pace) may hold all but a reserve of them: with the transfers'
// share taken the API is still answered, and past the cap a new connection hears why.
class ConnectionCapTest : public ServerTest {
 protected:
  void configure(ServerOptions& o) override {
    o.connections.maxConnections = 40;
    o.connections.reservedConnections = 10;
    o.connections.maxConnectionsPerAddress = 0;  // only the cap counts here
  }
};

// The answer to a request sent whole; empty when none came.
std::string answerTo(int port, const std::string& request) {
  int fd = connectFrom(port);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while (answer.find("}") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    answer.append(buffer, size_t(n));
  ::close(fd);
  return answer;
}

TEST_F(ConnectionCapTest, TransfersLeaveTheReserveAndTheCapRefusesWithASentence) {
  KAVRO_DISK_ONLY("parts in a bucket are uploaded to the bucket, not the service");
  const int port = server->port();
  auto created = create(31 * kChunk, "device-cap");
  auto putHead = [&](int i) {
    const auto& part = created["parts"][i];
    return "PUT " + local(part["url"]) + " HTTP/1.1\r\nHost: 1\r\nContent-Length: " +
           std::to_string(partSize(31 * kChunk, part["n"])) + "\r\n\r\nx";
  };
  std::vector<int> open;
  for (int i = 0; i < 30; ++i) {  // the transfers' share: 40 less the 10 kept
    open.push_back(connectFrom(port));
    const std::string head = putHead(i);
    ASSERT_EQ(::send(open.back(), head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // each reading its body
  const std::string refused = answerTo(port, putHead(30));
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
  EXPECT_NE(refused.find("Retry-After: 5"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Every connection for part transfers is taken; try again shortly."), std::string::npos)
      << refused;
  EXPECT_EQ(statusOf(port, getWithHeaders(0)), 200) << "the reserve is for requests other than transfers";

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the refused ones closed
  for (int i = 0; i < 10; ++i) {  // the reserve, held by connections yet to send their headers
    open.push_back(connectFrom(port));
    ::send(open.back(), "GET /v1/me HTTP/1.1\r\n", 21, MSG_NOSIGNAL);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string full = answerTo(port, getWithHeaders(0));
  EXPECT_EQ(full.rfind("HTTP/1.1 503", 0), 0u) << full;
  EXPECT_NE(full.find("The service has as many connections open as it takes; try again shortly."),
            std::string::npos)
      << full;
  // Once one closes, there is room again.
  ::close(open.back());
  open.pop_back();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(statusOf(port, getWithHeaders(0)), 200);
  for (int fd : open) ::close(fd);
}

TEST(ConnectionCapOptions, TheReserveMustLeaveTransfersSomeConnections) {
  auto o = parseCommandLine({"--max-connections", "100", "--reserved-connections", "20"});
  EXPECT_EQ(o.connections.maxConnections, 100);
  EXPECT_EQ(o.connections.reservedConnections, 20);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--max-connections", "100", "--reserved-connections", "100"},
                                               std::vector<std::string>{"--max-connections", "400"}}) {
    try {
      parseCommandLine(args);
      ADD_FAILURE() << args[1] << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("--reserved-connections must be less than --max-connections"),
                std::string::npos)
          << e.what();
    }
  }
}

class BehindProxyTest : public ServerTest {
 protected:
  void configure(ServerOptions& o) override {
    o.trustedProxies = {"127.0.0.1"};
    o.activePerAddress = 1;
    o.connections.maxConnectionsPerAddress = 2;
  }
};

// Behind a reverse proxy each client is limited by the address the proxy names in
// X-Forwarded-For; from anyone else the header is the client's own claim and is ignored.
TEST_F(BehindProxyTest, ForwardedAddressIsBelievedOnlyFromTheProxy) {
  int port = server->port();
  auto createFrom = [&](const char* peer, const std::string& forwarded) {
    std::string body = createBody(1, "device-" + hex(randomBytes(4))).dump();
    return statusOf(port,
                    "POST /v1/transfers HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nX-Forwarded-For: " + forwarded +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                    peer);
  };
  EXPECT_EQ(createFrom("127.0.0.1", "198.51.100.1"), 201);
  EXPECT_EQ(createFrom("127.0.0.1", "198.51.100.1"), 403);
  EXPECT_EQ(createFrom("127.0.0.1", "198.51.100.2"), 201);
  // Only the entry the proxy added counts; what the client put before it proves nothing.
  EXPECT_EQ(createFrom("127.0.0.1", "198.51.100.9, 198.51.100.1"), 403);
  EXPECT_EQ(createFrom("127.0.0.2", "198.51.100.3"), 201);
  EXPECT_EQ(createFrom("127.0.0.2", "198.51.100.4"), 403);

  // The proxy's own connections are not limited per address: it limits its clients.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connectFrom(port, "127.0.0.1"));
    ::send(held.back(), "GET /v1/me HTTP/1.1\r\n", 20, MSG_NOSIGNAL);
  }
  EXPECT_EQ(statusOf(port, getWithHeaders(0)), 200);
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace kavro::server::test
