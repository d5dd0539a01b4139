#include "guarded_connection.h"

#include <algorithm>
#include <cerrno>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kavro::server {

bool expectsBody(std::string_view method) {
  // The methods the library reads a body of when the request does not say its length.
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "PRI";
}

std::string refusalAnswer(std::string_view message) {
  const std::string body = R"({"error":"busy","message":")" + std::string(message) + "\"}";
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
         "Retry-After: 5\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

GuardedHttpServer::Room::Room(GuardedHttpServer& server, httplib::ThreadPool& pool) : _server(server), _pool(pool) {
  _epoll = ::epoll_create1(EPOLL_CLOEXEC);
  _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = _wake;
  ::epoll_ctl(_epoll, EPOLL_CTL_ADD, _wake, &e);
  _thread = std::thread([this] { run(); });
}

GuardedHttpServer::Room::~Room() {
  stop();
  closeReturned();
  ::close(_epoll);
  ::close(_wake);
}

// Closes every connection it holds; those workers hold come back to closeReturned().
void GuardedHttpServer::Room::stop() {
  {
    std::lock_guard lock(_inboxMutex);
    if (_stopping) return;
    _stopping = true;
  }
  wake();
  _thread.join();
}

void GuardedHttpServer::Room::closeReturned() {
  std::vector<Connection*> returns;
  {
    std::lock_guard lock(_inboxMutex);
    returns.swap(_returns);
  }
  for (Connection* c : returns) close(std::unique_ptr<Connection>(c));
}

// `retried`: it came back from the other rooms, which looked for an idle connection to
// close for it.
void GuardedHttpServer::Room::arrive(socket_t sock, bool retried) {
  {
    std::lock_guard lock(_inboxMutex);
    if (!_stopping) {
      _arrivals.push_back({sock, retried});
      sock = INVALID_SOCKET;
    }
  }
  if (sock != INVALID_SOCKET) ::close(sock);
  else wake();
}

// The rooms form a ring, which a connection at a limit goes round looking for an idle
// connection to close in its stead.
void GuardedHttpServer::Room::joinRing(Room* next, size_t rooms) {
  _nextRoom = next;
  _roomCount = rooms;
}

void GuardedHttpServer::Room::evict(Eviction e) {
  {
    std::lock_guard lock(_inboxMutex);
    if (!_stopping) {
      _evictions.push_back(std::move(e));
      e.sock = INVALID_SOCKET;
    }
  }
  if (e.sock != INVALID_SOCKET) ::close(e.sock);
  else wake();
}

// From a worker: the request is answered, or its body is wanted.
void GuardedHttpServer::Room::back(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lock(_inboxMutex);
    _returns.push_back(c.release());
  }
  wake();
}

void GuardedHttpServer::Room::wake() {
  uint64_t one = 1;
  (void)!::write(_wake, &one, sizeof one);
}

void GuardedHttpServer::Room::run() {
  std::vector<epoll_event> events(256);
  auto swept = SteadyClock::now();
  for (;;) {
    int n = ::epoll_wait(_epoll, events.data(), int(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      const epoll_event& e = events[size_t(i)];
      if (e.data.fd == _wake) {
        uint64_t count;
        (void)!::read(_wake, &count, sizeof count);
      } else if (auto it = _connections.find(e.data.fd); it != _connections.end()) {
        Connection& c = *it->second;
        if (c.phase == Phase::answering) write(c);
        else readable(c);
      } else if (auto streamed = _streaming.find(e.data.fd); streamed != _streaming.end()) {
        streamIn(*streamed->second);
      }
    }
    std::vector<Arrival> arrivals;
    std::vector<Eviction> evictions;
    std::vector<Connection*> returns;
    bool stopping;
    {
      std::lock_guard lock(_inboxMutex);
      arrivals.swap(_arrivals);
      evictions.swap(_evictions);
      returns.swap(_returns);
      stopping = _stopping;
    }
    for (Eviction& e : evictions) evictFor(std::move(e));
    for (const Arrival& a : arrivals) admit(a.sock, a.retried);
    for (Connection* c : returns) resume(std::unique_ptr<Connection>(c));
    if (stopping) break;
    const auto now = SteadyClock::now();
    if (now - swept < std::chrono::milliseconds(50)) continue;
    swept = now;
    std::vector<socket_t> late;
    for (auto& [fd, c] : _connections)
      if (c->deadline <= now) late.push_back(fd);
    for (socket_t fd : late) drop(fd);
    std::vector<Connection*> stalled;
    for (auto& [fd, c] : _streaming)
      if (c->deadline <= now) stalled.push_back(c);
    for (Connection* c : stalled) endStream(*c);
    // Kept for parts that follow each other, not for good.
    if (!_spareBuffers.empty() && now - _lastBody > kSpareFor) _spareBuffers.clear();
  }
  while (!_connections.empty()) drop(_connections.begin()->first);
  while (!_streaming.empty()) endStream(*_streaming.begin()->second);
}

void GuardedHttpServer::Room::watch(Connection& c, uint32_t events) {
  epoll_event e{};
  e.events = events;
  e.data.fd = c.sock;
  if (::epoll_ctl(_epoll, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.sock, &e) == 0) c.watched = true;
}

// Ends the connection and gives back all it held.
void GuardedHttpServer::Room::close(std::unique_ptr<Connection> c) {
  if (c->watched) ::epoll_ctl(_epoll, EPOLL_CTL_DEL, c->sock, nullptr);
  ::shutdown(c->sock, SHUT_RDWR);
  ::close(c->sock);
  if (c->spill >= 0) ::close(c->spill);
  _server.releaseBuffer(c->heldForBody + c->heldForAnswer);
  if (c->transfer) _server.releaseTransferConnection();
  _server.release(c->address, c->network);
}

void GuardedHttpServer::Room::drop(socket_t sock) {
  auto it = _connections.find(sock);
  if (it == _connections.end()) return;
  std::unique_ptr<Connection> c = std::move(it->second);
  _connections.erase(it);
  close(std::move(c));
}

void GuardedHttpServer::Room::readable(Connection& c) {
  const size_t want = c.phase == Phase::body && c.framing == Connection::Framing::length
                          ? size_t(std::min<int64_t>(c.bodyLeft, kReadBuffer))
                          : c.phase == Phase::body || c.phase == Phase::draining ? kReadBuffer : kHeadRead;
  ssize_t got = ::recv(c.sock, _buffer.get(), want, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got == 0 && c.phase == Phase::body && c.framing == Connection::Framing::untilClose) {
    c.peerClosed = true;
    return dispatch(c);
  }
  if (got <= 0) return drop(c.sock);
  if (c.phase == Phase::draining) {
    c.drained += got;
    if (c.drained > kMaxDrained) drop(c.sock);
    return;
  }
  if (c.phase == Phase::idle) {
    c.phase = Phase::headers;
    c.deadline = SteadyClock::now() + std::chrono::seconds(_server._limits.headerSeconds);
  }
  if (c.phase == Phase::body) return bodyArrived(c, _buffer.get(), size_t(got));
  c.bytes.append(_buffer.get(), size_t(got));
  headersArrived(c);
}

// Once a request's headers have all come: refuses what may not go on, and otherwise sets
// out to read its body, for which a worker may first have to say it is wanted.
void GuardedHttpServer::Room::headersArrived(Connection& c) {
  const ConnectionLimits& limits = _server._limits;
  const size_t end = headersEnd(c.bytes);
  if (end == std::string::npos) {
    // More than headers may be: a worker refuses it.
    if (c.bytes.size() > limits.maxHeaderBytes ||
        size_t(std::count(c.bytes.begin(), c.bytes.end(), '\n')) > limits.maxHeaderLines)
      dispatch(c);
    return;
  }
  std::string surplus = c.bytes.substr(end);
  c.bytes.resize(end);
  c.headEnd = end;
  const RequestHead h = readHead(std::string_view(c.bytes).substr(0, end));
  const RouteTerms terms = _server._routeTerms ? _server._routeTerms(h.method, h.target) : RouteTerms{SIZE_MAX / 2, false};
  if (end > limits.maxHeaderBytes || h.encoded || (!h.chunked && h.contentLength > int64_t(terms.maxBody)))
    return dispatch(c);  // refused by the worker as its stream reads the headers
  if (terms.transfer) {
    if (!_server.takeTransferConnection()) {
      static const std::string busy = refusalAnswer("Every connection for part transfers is taken; try again shortly.");
      return refuseNow(c, busy);
    }
    c.transfer = true;
  }
  const size_t cap = terms.maxBody + std::max<size_t>(terms.maxBody / 8, 4096);
  c.bodyBytes = 0;
  c.chunks = ChunkedEnd{};
  if (h.chunked) c.framing = Connection::Framing::chunked, c.bodyCap = cap;
  else if (h.contentLength >= 0) c.framing = Connection::Framing::length, c.bodyLeft = h.contentLength;
  else if (expectsBody(h.method)) c.framing = Connection::Framing::untilClose, c.bodyCap = cap;
  else c.framing = Connection::Framing::length, c.bodyLeft = 0;
  if (c.framing == Connection::Framing::length && c.bodyLeft == 0) {
    c.next = std::move(surplus);
    return dispatch(c);
  }
  if (h.expectsContinue || terms.transfer) {
    // A worker first answers what the headers alone decide (a part URL that is forged or
    // expired, a part of the wrong size, a full disk), so no body is read only to be
    // refused; as the library asks its question only of a request that expects
    // "100 Continue", this one is made to.
    if (h.expectLine == std::string::npos) c.bytes.insert(c.bytes.find('\n') + 1, "Expect: 100-continue\r\n");
    c.headEnd = c.bytes.size();
    c.wantsContinue = h.expectsContinue && surplus.empty();
    c.early = std::move(surplus);
    c.checking = true;
    return dispatch(c);
  }
  startBody(c, std::move(surplus));
}

// A worker takes the request, whose bytes have all come (or are past a limit).
void GuardedHttpServer::Room::dispatch(Connection& c, bool streaming) {
  auto it = _connections.find(c.sock);
  std::unique_ptr<Connection> taken = std::move(it->second);
  _connections.erase(it);
  if (taken->watched && !streaming) ::epoll_ctl(_epoll, EPOLL_CTL_DEL, taken->sock, nullptr);
  taken->watched = streaming;
  taken->phase = Phase::working;
  Connection* raw = taken.release();
  _pool.enqueue([this, raw] {
    std::unique_ptr<Connection> c(raw);
    _server.serve(*c);
    back(std::move(c));
  });
}

// From a worker: write its answer, or read the body it wants.
void GuardedHttpServer::Room::resume(std::unique_ptr<Connection> owned) {
  Connection& c = *owned;
  const socket_t fd = c.sock;
  if (_streaming.count(fd)) {
    // Answered before its body had all come: the rest is not read, and the connection
    // cannot take another request.
    endStream(c);
    c.closeAfter = c.drain = true;
  }
  if (c.streamed) {
    c.streamed = c.streamEnded = false;
    c.filled = 0;
  }
  _connections.emplace(fd, std::move(owned));
  if (c.continueNow) {
    c.continueNow = c.checking = false;
    static const std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
    if (c.wantsContinue && ::send(c.sock, go.data(), go.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(go.size()))
      return drop(fd);
    // The body is here or on its way: the library is not to ask again.
    const RequestHead h = readHead(std::string_view(c.bytes).substr(0, c.headEnd));
    c.bytes.erase(h.expectLine, h.expectLineEnd - h.expectLine);
    c.headEnd = c.bytes.size();
    return startBody(c, std::exchange(c.early, {}));
  }
  // The request is answered: what it held of the body goes back.
  _server.releaseBuffer(c.heldForBody);
  c.heldForBody = 0;
  if (c.bytes.capacity() >= kPooled) {
    // One kept, the largest: bodies of many sizes would otherwise fill the spares with
    // buffers too small for the next one.
    c.bytes.clear();
    if (_spareBuffers.size() < kPooledBuffers) _spareBuffers.push_back(std::move(c.bytes));
    else if (_spareBuffers.front().capacity() < c.bytes.capacity()) _spareBuffers.front().swap(c.bytes);
  }
  std::string().swap(c.bytes);
  if (c.spill >= 0) ::close(c.spill);
  c.spill = -1;
  c.spilled = 0;
  c.headEnd = 0;
  c.peerClosed = false;
  c.phase = Phase::answering;
  write(c);
}

void GuardedHttpServer::Room::refuseNow(Connection& c, const std::string& answer) {
  c.out.add(answer.data(), answer.size());
  c.closeAfter = c.drain = true;
  c.answerStart = SteadyClock::now();
  c.phase = Phase::answering;
  write(c);
}

void GuardedHttpServer::Room::write(Connection& c) {
  const int64_t sent = c.out.sendSome(c.sock);
  if (sent < 0) return drop(c.sock);
  c.answered += sent;
  if (c.out.empty()) return answered(c);
  // A reader that crawls is dropped once past the time its answer so far may take.
  const ConnectionLimits& limits = _server._limits;
  c.deadline = c.answerStart + std::chrono::seconds(limits.responseGraceSeconds) +
               std::chrono::milliseconds(c.answered * 1000 / std::max<int64_t>(1, limits.minResponseBytesPerSecond));
  watch(c, EPOLLOUT);
}

void GuardedHttpServer::Room::answered(Connection& c) {
  _server.releaseBuffer(c.heldForAnswer);
  c.heldForAnswer = 0;
  c.out.clear();
  c.answered = 0;
  c.answering = false;
  if (c.transfer) _server.releaseTransferConnection();
  c.transfer = false;
  if (c.closeAfter) {
    if (!c.drain) return drop(c.sock);
    // A refused sender may still be sending: read and drop what follows for a short
    // while before closing, so the refusal arrives instead of a connection reset.
    ::shutdown(c.sock, SHUT_WR);
    c.phase = Phase::draining;
    c.deadline = SteadyClock::now() + std::chrono::seconds(2);
    return watch(c, EPOLLIN);
  }
  c.phase = Phase::idle;
  c.deadline = SteadyClock::now() + std::chrono::seconds(_server.keep_alive_timeout_sec_);
  c.bytes = std::move(c.next);
  c.next.clear();
  watch(c, EPOLLIN);
  if (!c.bytes.empty()) {
    // A request sent behind the last one.
    c.phase = Phase::headers;
    c.deadline = SteadyClock::now() + std::chrono::seconds(_server._limits.headerSeconds);
    headersArrived(c);
  }
}

thread_local GuardedHttpServer::Rooms* GuardedHttpServer::Rooms::tRooms = nullptr;

}  // namespace kavro::server
