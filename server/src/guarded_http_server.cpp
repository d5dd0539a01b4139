#include "guarded_http_server.h"

#include "client_address.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro::server {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds toMillis(time_t sec, time_t usec) {
  return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

// Waits for `events` on the socket for at most `wait`; false on time-out or error.
bool waitFor(socket_t sock, short events, std::chrono::milliseconds wait) {
  auto deadline = SteadyClock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    pollfd p{sock, events, 0};
    int r = ::poll(&p, 1, int(std::max<int64_t>(0, left.count())));
    if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

void addressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  ip = text;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower((unsigned char)text[i]) != prefix[i]) return false;
  return true;
}

// A buffered socket that counts what the request parser takes while it reads the request
// line and headers, and fails the read that would go over the limits. It also reads the
// few headers that decide how much body may follow, so a body is bounded by the bytes
// that arrive, whatever the library would do with them.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, const ConnectionLimits& limits, const RouteTermsOf& routeTerms,
                std::atomic<int>& transfers, int maxTransfers, std::chrono::milliseconds readTimeout,
                std::chrono::milliseconds writeTimeout)
      : _sock(sock),
        _limits(limits),
        _routeTerms(routeTerms),
        _transfers(transfers),
        _maxTransfers(maxTransfers),
        _readTimeout(readTimeout),
        _writeTimeout(writeTimeout) {}
  ~GuardedStream() { endRequest(); }

  void endRequest() {
    if (_transfer) _transfers.fetch_sub(1);
    _transfer = false;
  }

  void beginRequest() {
    endRequest();
    _responding = false;
    _responseBytes = 0;
    _headerDeadline = SteadyClock::now() + std::chrono::seconds(_limits.headerSeconds);
    _inHeaders = true;
    _headerBytes = 0;
    _headerLines = 0;
    _line.clear();
    _lineLength = 0;
    _requestLine.clear();
    _encoded = _chunked = false;
    _contentLength = -1;
  }
  RequestRefusal refusal() const { return _refusal; }
  bool tripped() const { return _refusal != RequestRefusal::none; }
  bool hasBuffered() const { return _begin < _end; }

  bool is_readable() const override { return hasBuffered() || waitFor(_sock, POLLIN, _readTimeout); }
  bool is_writable() const override { return waitFor(_sock, POLLOUT, writeWait()); }

  ssize_t read(char* ptr, size_t size) override {
    if (tripped()) return -1;
    if (!_inHeaders && _bodyBytes >= _bodyLimit) {
      // Asked for more than the body may hold: only a body without a length gets here.
      _refusal = RequestRefusal::bodyTooLarge;
      return -1;
    }
    if (!hasBuffered()) {
      // Ask first and wait only when nothing has come: while a body streams in, bytes are
      // nearly always there, and a poll before each receive doubled the system calls.
      ssize_t got;
      do got = ::recv(_sock, _buffer.get(), kBufferSize, MSG_DONTWAIT);
      while (got < 0 && errno == EINTR);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(_sock, POLLIN, readWait())) return -1;
        do got = ::recv(_sock, _buffer.get(), kBufferSize, 0);
        while (got < 0 && errno == EINTR);
      }
      if (got <= 0) return got;
      _begin = 0;
      _end = size_t(got);
    }
    size_t n = std::min(size, _end - _begin);
    if (_inHeaders) n = countHeaderBytes(n);  // the last of these ends the headers, not a body byte
    else _bodyBytes += n = std::min(n, _bodyLimit - _bodyBytes);
    if (tripped()) return -1;
    std::memcpy(ptr, _buffer.get() + _begin, n);
    _begin += n;
    return ssize_t(n);
  }
  // Sends what the socket takes now, waiting no longer than the answer's bytes so far may
  // take at the least rate: a reader that stops, or crawls, is dropped.
  ssize_t write(const char* ptr, size_t size) override {
    if (!_responding) {
      _responding = true;
      _responseStart = SteadyClock::now();
    }
    for (;;) {
      ssize_t sent;
      do sent = ::send(_sock, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      while (sent < 0 && errno == EINTR);
      if (sent >= 0) {
        _responseBytes += size_t(sent);
        return sent;
      }
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(_sock, POLLOUT, writeWait())) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(_sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(_sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
  }
  socket_t socket() const override { return _sock; }

 private:
  // The read time-out, shortened to what is left of the time for the headers, or of the
  // time the body's bytes so far may take at the least rate.
  std::chrono::milliseconds readWait() const {
    auto deadline = _inHeaders ? _headerDeadline
                               : _bodyStart + std::chrono::seconds(_limits.bodyGraceSeconds) +
                                     std::chrono::milliseconds(int64_t(_bodyBytes) * 1000 /
                                                               std::max<int64_t>(1, _limits.minBodyBytesPerSecond));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return std::clamp(left, std::chrono::milliseconds(0), _readTimeout);
  }

  std::chrono::milliseconds writeWait() const {
    if (!_responding) return _writeTimeout;
    auto deadline = _responseStart + std::chrono::seconds(_limits.responseGraceSeconds) +
                    std::chrono::milliseconds(int64_t(_responseBytes) * 1000 /
                                              std::max<int64_t>(1, _limits.minResponseBytesPerSecond));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return std::clamp(left, std::chrono::milliseconds(0), _writeTimeout);
  }

  // How many of the next `n` buffered bytes the parser may take: up to the blank line that
  // ends the headers, and none once a limit is passed.
  size_t countHeaderBytes(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      char c = _buffer[_begin + i];
      if (++_headerBytes > _limits.maxHeaderBytes) {
        _refusal = RequestRefusal::headersTooLarge;
        return 0;
      }
      if (c == '\n') {
        if (_lineLength == 0 && _headerLines > 0) {
          endHeaders();
          return tripped() ? 0 : i + 1;
        }
        if (++_headerLines > _limits.maxHeaderLines) {
          _refusal = RequestRefusal::headersTooLarge;
          return 0;
        }
        endLine();
      } else if (c != '\r') {
        if (_line.size() < kKeptLine) _line += c;
        ++_lineLength;
        if (_lineLength > kMaxRangeLine && startsWithNoCase(_line, "range:")) {
          _refusal = RequestRefusal::rangeList;
          return 0;
        }
      }
    }
    return n;
  }

  void endLine() {
    if (_headerLines == 1) {
      _requestLine = _line;
    } else if (startsWithNoCase(_line, "content-encoding:")) {
      _encoded = true;
    } else if (startsWithNoCase(_line, "transfer-encoding:")) {
      _chunked = true;
    } else if (startsWithNoCase(_line, "content-length:")) {
      std::string value = trimmed(std::string_view(_line).substr(15));
      int64_t length = 0;
      bool digits = !value.empty() && value.size() <= 18;
      for (char d : value) digits = digits && d >= '0' && d <= '9', length = length * 10 + (d - '0');
      _contentLength = digits ? length : INT64_MAX;  // the parser refuses what is not a number
    }
    _line.clear();
    _lineLength = 0;
  }

  // No route reads an encoded body, and the library would unpack one into memory before
  // any limit is checked; a body that says how long it is may not say more than the
  // route takes. One that does not (chunked, or until the connection closes) is cut off
  // once its bytes, framing included, pass the route's limit by more than framing needs.
  void endHeaders() {
    _inHeaders = false;
    _bodyStart = SteadyClock::now();
    _bodyBytes = 0;
    std::string_view line = _requestLine;
    auto space = line.find(' ');
    std::string_view method = line.substr(0, space);
    std::string_view target = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    target = target.substr(0, target.find(' '));
    const RouteTerms terms = _routeTerms ? _routeTerms(method, target) : RouteTerms{SIZE_MAX / 2, false};
    const size_t limit = terms.maxBody;
    if (_encoded) _refusal = RequestRefusal::encodedBody;
    else if (_contentLength > int64_t(limit) && !_chunked) _refusal = RequestRefusal::bodyTooLarge;
    if (terms.transfer && !tripped()) {
      if (_transfers.fetch_add(1) < _maxTransfers) _transfer = true;
      else {
        _transfers.fetch_sub(1);
        _refusal = RequestRefusal::transfersBusy;
      }
    }
    _bodyLimit = _chunked || _contentLength < 0 ? limit + std::max<size_t>(limit / 8, 4096) : limit;
  }

  socket_t _sock;
  const ConnectionLimits& _limits;
  const RouteTermsOf& _routeTerms;
  std::atomic<int>& _transfers;
  const int _maxTransfers;
  bool _transfer = false;  // holds one of the transfers' workers
  bool _responding = false;
  SteadyClock::time_point _responseStart;
  size_t _responseBytes = 0;
  std::chrono::milliseconds _readTimeout, _writeTimeout;
  // Large enough that a part's body arrives in few receives; on the heap, as every worker
  // has one.
  static constexpr size_t kBufferSize = 256 * 1024;
  std::unique_ptr<char[]> _buffer = std::make_unique<char[]>(kBufferSize);
  size_t _begin = 0, _end = 0;
  bool _inHeaders = false;
  // The library matches a Range header with a recursive regex before any route sees it: a
  // list of ranges as long as a header may be took megabytes of each worker's stack, which
  // stayed resident. One range, all this service serves, is far shorter.
  static constexpr size_t kMaxRangeLine = 200;
  // Enough of each line to read the request line's target and the headers above.
  static constexpr size_t kKeptLine = 512;
  std::string _line, _requestLine;
  bool _encoded = false, _chunked = false;
  int64_t _contentLength = -1;
  RequestRefusal _refusal = RequestRefusal::none;
  size_t _headerBytes = 0, _headerLines = 0, _lineLength = 0;
  SteadyClock::time_point _headerDeadline, _bodyStart;
  size_t _bodyBytes = 0;
  size_t _bodyLimit = 0;
};

thread_local const GuardedStream* tCurrentStream = nullptr;

// After refusing a request whose sender is still sending, read and drop what follows for a
// short while before closing, so the refusal arrives instead of a connection reset.
void drainBeforeClose(socket_t sock) {
  ::shutdown(sock, SHUT_WR);
  auto deadline = SteadyClock::now() + std::chrono::seconds(2);
  char sink[65536];
  size_t dropped = 0;
  while (dropped < (64u << 20) && SteadyClock::now() < deadline) {
    if (!waitFor(sock, POLLIN, std::chrono::milliseconds(200))) continue;
    ssize_t got = ::recv(sock, sink, sizeof sink, 0);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
    if (got > 0) dropped += size_t(got);
  }
}

}  // namespace

RequestRefusal requestRefusal() { return tCurrentStream ? tCurrentStream->refusal() : RequestRefusal::none; }

GuardedHttpServer::GuardedHttpServer(ConnectionLimits limits, std::vector<std::string> trustedProxies,
                                     RouteTermsOf routeTerms, int workers)
    : _limits(limits),
      _trustedProxies(std::move(trustedProxies)),
      _routeTerms(std::move(routeTerms)),
      _maxTransfers(std::max(1, workers - limits.reservedWorkers)) {
  // The library's default adds SO_REUSEPORT, with which a second service on the same
  // address starts without an error and takes part of the first one's connections.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

void GuardedHttpServer::widenBacklog() {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

bool GuardedHttpServer::admit(const std::string& address, const std::string& network) {
  if (_limits.maxConnectionsPerAddress <= 0 || address.empty()) return true;
  const int limit = _limits.maxConnectionsPerAddress;
  std::unique_lock lock(_mutex);
  // Looked up anew after each wait: release() drops an address's entry at zero.
  auto full = [&] { return _open[address].open >= limit; };
  if (full() && _open[address].idle > _open[address].reclaim) {
    // An idle connection notices within one of its 50 ms polls.
    ++_open[address].reclaim;
    if (!_released.wait_for(lock, std::chrono::milliseconds(500), [&] { return !full(); })) {
      AddressUse& use = _open[address];
      use.reclaim = std::max(0, use.reclaim - 1);
    }
  }
  AddressUse& use = _open[address];
  const int networkLimit = _limits.maxConnectionsPerNetwork;
  if (use.open >= limit || (networkLimit > 0 && _networks[network] >= networkLimit)) {
    if (use.open == 0) _open.erase(address);
    if (_networks[network] == 0) _networks.erase(network);
    return false;
  }
  ++use.open;
  ++_networks[network];
  return true;
}

void GuardedHttpServer::release(const std::string& address, const std::string& network) {
  if (_limits.maxConnectionsPerAddress <= 0 || address.empty()) return;
  {
    std::lock_guard lock(_mutex);
    auto it = _open.find(address);
    if (it == _open.end()) return;
    if (--it->second.open <= 0) _open.erase(it);
    auto net = _networks.find(network);
    if (net != _networks.end() && --net->second <= 0) _networks.erase(net);
  }
  _released.notify_all();
}

void GuardedHttpServer::setIdle(const std::string& address, bool idle) {
  if (_limits.maxConnectionsPerAddress <= 0 || address.empty()) return;
  std::lock_guard lock(_mutex);
  AddressUse& use = _open[address];
  use.idle += idle ? 1 : -1;
  use.reclaim = std::min(use.reclaim, use.idle);
}

bool GuardedHttpServer::reclaimed(const std::string& address) {
  if (_limits.maxConnectionsPerAddress <= 0 || address.empty()) return false;
  std::lock_guard lock(_mutex);
  auto it = _open.find(address);
  if (it == _open.end() || it->second.reclaim <= 0) return false;
  --it->second.reclaim;
  return true;
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  std::string address;
  {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int port = 0;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) addressOf(peer, address, port);
    // A trusted proxy's connections are not counted (empty key): it limits its clients.
    address = isListedAddress(address, _trustedProxies) ? std::string() : canonicalAddress(address);
  }
  const std::string network = address.empty() ? std::string() : networkKey(address);
  if (!admit(address, network)) {
    // Refused before reading anything, so one address or network cannot hold every worker.
    static const std::string body =
        R"({"error":"busy","message":"Too many connections from your address or network; try again shortly."})";
    static const std::string busy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Retry-After: 5\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return false;
  }
  GuardedStream stream(sock, _limits, _routeTerms, _transfers, _maxTransfers, toMillis(read_timeout_sec_, read_timeout_usec_),
                       toMillis(write_timeout_sec_, write_timeout_usec_));
  tCurrentStream = &stream;
  bool ok = false;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    // Wait for the next request in short steps, so a stopping server is not held up.
    auto idleUntil = SteadyClock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    bool ready = stream.hasBuffered();
    // Only after a first request: a new connection's request may still be on its way.
    const bool idle = !ready && left < keep_alive_max_count_;
    if (idle) setIdle(address, true);
    bool reclaim = false;
    while (!ready && svr_sock_ != INVALID_SOCKET && SteadyClock::now() < idleUntil) {
      ready = waitFor(sock, POLLIN, std::chrono::milliseconds(50));
      if (!ready && idle && (reclaim = reclaimed(address))) break;
    }
    if (idle) setIdle(address, false);
    if (!ready || reclaim || svr_sock_ == INVALID_SOCKET) break;

    stream.beginRequest();
    bool closed = false;
    // The library answers a list of ranges with every one of them, overlapping or not;
    // the routes that serve ranges read the Range header themselves.
    ok = process_request(stream, left == 1, closed, [](httplib::Request& req) { req.ranges.clear(); });
    stream.endRequest();
    if (!ok || closed || stream.tripped()) break;
  }
  if (stream.tripped()) drainBeforeClose(sock);
  tCurrentStream = nullptr;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  release(address, network);
  return ok;
}

}  // namespace kavro::server
