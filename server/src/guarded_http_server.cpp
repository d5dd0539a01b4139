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
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
                std::chrono::milliseconds writeTimeout, std::string_view arrived)
      : _sock(sock),
        _limits(limits),
        _routeTerms(routeTerms),
        _transfers(transfers),
        _maxTransfers(maxTransfers),
        _readTimeout(readTimeout),
        _writeTimeout(writeTimeout) {
    // What the waiting room read: a request's headers and maybe its small body.
    _end = std::min(arrived.size(), kBufferSize);
    std::memcpy(_buffer.get(), arrived.data(), _end);
  }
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

// A connection no worker holds: before its request's headers (and a small body) have all
// come, or between requests. The waiting room reads them on one thread with epoll, so a
// client that trickles its headers or keeps a connection open costs a socket and a few
// KiB, never a worker.
struct GuardedHttpServer::Waiting {
  socket_t sock = INVALID_SOCKET;
  std::string address, network;  // budget keys; empty for a trusted proxy
  std::string bytes;              // what has come of the next request
  SteadyClock::time_point deadline;
  bool idle = false;              // has been answered and waits for its next request
  size_t served = 0;              // requests answered on it
};

class GuardedHttpServer::WaitingRoom final : public httplib::TaskQueue {
 public:
  WaitingRoom(GuardedHttpServer& server, int workers) : _server(server), _pool(size_t(std::max(1, workers))) {
    _epoll = ::epoll_create1(EPOLL_CLOEXEC);
    _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = _wake;
    ::epoll_ctl(_epoll, EPOLL_CTL_ADD, _wake, &e);
    _thread = std::thread([this] { run(); });
  }
  ~WaitingRoom() override {
    shutdown();
    ::close(_epoll);
    ::close(_wake);
  }

  // The library hands each accepted connection over as a job; taken here at once, on the
  // accepting thread, it goes to the room rather than to a worker.
  void enqueue(std::function<void()> fn) override {
    tRoom = this;
    fn();  // process_and_close_socket(), which calls arrive()
    tRoom = nullptr;
  }
  void shutdown() override {
    {
      std::lock_guard lock(_inboxMutex);
      if (_stopping) return;
      _stopping = true;
    }
    wake();
    _thread.join();
    _pool.shutdown();  // the requests being answered are finished first
  }

  void arrive(socket_t sock) {
    {
      std::lock_guard lock(_inboxMutex);
      if (!_stopping) {
        _arrivals.push_back(sock);
        sock = INVALID_SOCKET;
      }
    }
    if (sock != INVALID_SOCKET) ::close(sock);
    else wake();
  }
  // From a worker: the connection waits for its next request.
  void back(Waiting w) {
    {
      std::lock_guard lock(_inboxMutex);
      if (!_stopping) {
        _returns.push_back(std::move(w));
        w.sock = INVALID_SOCKET;
      }
    }
    if (w.sock != INVALID_SOCKET) _server.closeConnection(w);
    else wake();
  }

  static thread_local WaitingRoom* tRoom;

 private:
  void wake() {
    uint64_t one = 1;
    (void)!::write(_wake, &one, sizeof one);
  }

  void run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      int n = ::epoll_wait(_epoll, events.data(), int(events.size()), 100);
      for (int i = 0; i < n; ++i) {
        if (events[size_t(i)].data.fd == _wake) {
          uint64_t count;
          (void)!::read(_wake, &count, sizeof count);
        } else {
          readable(events[size_t(i)].data.fd);
        }
      }
      std::vector<socket_t> arrivals;
      std::vector<Waiting> returns;
      bool stopping;
      {
        std::lock_guard lock(_inboxMutex);
        arrivals.swap(_arrivals);
        returns.swap(_returns);
        stopping = _stopping;
      }
      for (socket_t sock : arrivals) admit(sock);
      for (Waiting& w : returns) {
        w.idle = true;
        w.bytes.clear();
        w.deadline = SteadyClock::now() + std::chrono::seconds(_server.keep_alive_timeout_sec_);
        add(std::move(w));
      }
      if (stopping) break;
      const auto now = SteadyClock::now();
      for (auto it = _waiting.begin(); it != _waiting.end();) {
        auto next = std::next(it);
        if (it->second.deadline <= now) drop(it->first);
        it = next;
      }
    }
    while (!_waiting.empty()) drop(_waiting.begin()->first);
  }

  void add(Waiting w) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = w.sock;
    if (::epoll_ctl(_epoll, EPOLL_CTL_ADD, w.sock, &e) != 0) return _server.closeConnection(w);
    const socket_t sock = w.sock;
    _waiting.emplace(sock, std::move(w));
  }

  void drop(socket_t sock) {
    auto it = _waiting.find(sock);
    if (it == _waiting.end()) return;
    ::epoll_ctl(_epoll, EPOLL_CTL_DEL, sock, nullptr);
    Waiting w = std::move(it->second);
    _waiting.erase(it);
    _server.closeConnection(w);
  }

  // Counts a new connection against its address and network. At its address's limit, one
  // of the address's connections that waits between requests is closed to make room, as
  // clients keep a few open that they are not using.
  void admit(socket_t sock) {
    Waiting w;
    w.sock = sock;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int port = 0;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) addressOf(peer, w.address, port);
    // A trusted proxy's connections are not counted (empty key): it limits its clients.
    w.address = isListedAddress(w.address, _server._trustedProxies) ? std::string() : canonicalAddress(w.address);
    w.network = w.address.empty() ? std::string() : networkKey(w.address);
    if (_server.addressFull(w.address)) {
      for (auto& [fd, other] : _waiting) {
        if (other.idle && other.address == w.address) {
          drop(fd);
          break;
        }
      }
    }
    if (!_server.admit(w.address, w.network)) {
      // Refused before reading anything, so one address or network cannot hold the service.
      static const std::string body =
          R"({"error":"busy","message":"Too many connections from your address or network; try again shortly."})";
      static const std::string busy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
          "Retry-After: 5\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      ::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      return;
    }
    w.deadline = SteadyClock::now() + std::chrono::seconds(_server._limits.headerSeconds);
    add(std::move(w));
  }

  void readable(socket_t sock) {
    auto it = _waiting.find(sock);
    if (it == _waiting.end()) return;
    Waiting& w = it->second;
    char buffer[65536];
    ssize_t got = ::recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) return drop(sock);
    if (w.idle) {
      w.idle = false;
      w.deadline = SteadyClock::now() + std::chrono::seconds(_server._limits.headerSeconds);
    }
    w.bytes.append(buffer, size_t(got));
    if (!complete(w.bytes)) return;
    ::epoll_ctl(_epoll, EPOLL_CTL_DEL, sock, nullptr);
    Waiting ready = std::move(w);
    _waiting.erase(it);
    _pool.enqueue([this, ready]() mutable { _server.serve(std::move(ready), *this); });
  }

  // Whether a worker should take the request now: its headers have come, with the body
  // when it is small and not held back for a "100 Continue"; or more than headers may be,
  // for the worker to refuse.
  bool complete(const std::string& bytes) const {
    const ConnectionLimits& limits = _server._limits;
    size_t end = bytes.find("\r\n\r\n");
    size_t endLength = 4;
    if (end == std::string::npos) end = bytes.find("\n\n"), endLength = 2;
    if (end == std::string::npos)
      return bytes.size() > limits.maxHeaderBytes ||
             size_t(std::count(bytes.begin(), bytes.end(), '\n')) > limits.maxHeaderLines;
    const std::string_view head(bytes.data(), end);
    int64_t length = 0;
    for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
      std::string_view line = head.substr(at + 1, head.find('\n', at + 1) - at - 1);
      if (startsWithNoCase(line, "expect:") || startsWithNoCase(line, "transfer-encoding:")) return true;
      if (startsWithNoCase(line, "content-length:")) {
        length = std::atoll(std::string(line.substr(15)).c_str());
        if (length < 0 || length > int64_t(kPrereadBody)) return true;
      }
    }
    return bytes.size() >= end + endLength + size_t(length);
  }

  // Small bodies (the API's JSON) are read here too, so trickling one holds no worker.
  static constexpr size_t kPrereadBody = 64 * 1024;

  GuardedHttpServer& _server;
  httplib::ThreadPool _pool;  // the workers that answer complete requests
  int _epoll = -1, _wake = -1;
  std::mutex _inboxMutex;
  std::vector<socket_t> _arrivals;  // guarded by _inboxMutex
  std::vector<Waiting> _returns;    // guarded by _inboxMutex
  bool _stopping = false;           // guarded by _inboxMutex
  std::unordered_map<socket_t, Waiting> _waiting;  // the room's thread only
  std::thread _thread;
};

thread_local GuardedHttpServer::WaitingRoom* GuardedHttpServer::WaitingRoom::tRoom = nullptr;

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
  new_task_queue = [this, workers] { return new WaitingRoom(*this, workers); };
}

void GuardedHttpServer::widenBacklog() {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

bool GuardedHttpServer::addressFull(const std::string& address) {
  if (_limits.maxConnectionsPerAddress <= 0 || address.empty()) return false;
  std::lock_guard lock(_mutex);
  auto it = _open.find(address);
  return it != _open.end() && it->second >= _limits.maxConnectionsPerAddress;
}

bool GuardedHttpServer::admit(const std::string& address, const std::string& network) {
  if (_limits.maxConnectionsPerAddress <= 0 || address.empty()) return true;
  std::lock_guard lock(_mutex);
  int& open = _open[address];
  int& inNetwork = _networks[network];
  const int networkLimit = _limits.maxConnectionsPerNetwork;
  if (open >= _limits.maxConnectionsPerAddress || (networkLimit > 0 && inNetwork >= networkLimit)) {
    if (open == 0) _open.erase(address);
    if (inNetwork == 0) _networks.erase(network);
    return false;
  }
  ++open;
  ++inNetwork;
  return true;
}

void GuardedHttpServer::release(const std::string& address, const std::string& network) {
  if (_limits.maxConnectionsPerAddress <= 0 || address.empty()) return;
  std::lock_guard lock(_mutex);
  if (auto it = _open.find(address); it != _open.end() && --it->second <= 0) _open.erase(it);
  if (auto it = _networks.find(network); it != _networks.end() && --it->second <= 0) _networks.erase(it);
}

void GuardedHttpServer::closeConnection(const Waiting& w) {
  ::shutdown(w.sock, SHUT_RDWR);
  ::close(w.sock);
  release(w.address, w.network);
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  if (WaitingRoom::tRoom) WaitingRoom::tRoom->arrive(sock);
  else ::close(sock);
  return true;
}

void GuardedHttpServer::serve(Waiting w, WaitingRoom& room) {
  GuardedStream stream(w.sock, _limits, _routeTerms, _transfers, _maxTransfers,
                       toMillis(read_timeout_sec_, read_timeout_usec_), toMillis(write_timeout_sec_, write_timeout_usec_),
                       w.bytes);
  tCurrentStream = &stream;
  bool again = false;
  for (;;) {
    stream.beginRequest();
    bool closed = false;
    const bool last = w.served + 1 >= keep_alive_max_count_ || svr_sock_ == INVALID_SOCKET;
    // The library answers a list of ranges with every one of them, overlapping or not;
    // the routes that serve ranges read the Range header themselves.
    bool ok = process_request(stream, last, closed, [](httplib::Request& req) { req.ranges.clear(); });
    stream.endRequest();
    ++w.served;
    if (!ok || closed || last || stream.tripped()) break;
    // A request already sent behind this one is answered now; otherwise the connection
    // waits for its next one in the room.
    if (!stream.hasBuffered()) {
      again = true;
      break;
    }
  }
  if (stream.tripped()) drainBeforeClose(w.sock);
  tCurrentStream = nullptr;
  if (again) room.back(std::move(w));
  else closeConnection(w);
}

}  // namespace kavro::server
