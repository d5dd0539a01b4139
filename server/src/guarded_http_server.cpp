#include "guarded_http_server.h"

#include "client_address.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/resource.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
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

// Where a request's headers end in `bytes`: the offset past the blank line, or npos.
size_t headersEnd(std::string_view bytes) {
  size_t end = bytes.find("\r\n\r\n");
  if (end != std::string_view::npos) return end + 4;
  end = bytes.find("\n\n");
  return end == std::string_view::npos ? end : end + 2;
}

// What the room needs of a request's headers to know how much body follows and whose it is.
struct RequestHead {
  std::string method, target;
  int64_t contentLength = -1;  // -1: none; INT64_MAX: not a number the parser takes
  bool chunked = false, encoded = false, expectsContinue = false;
  size_t expectLine = std::string::npos, expectLineEnd = 0;  // the Expect line in the bytes
};

RequestHead readHead(std::string_view head) {
  RequestHead h;
  size_t lineEnd = head.find('\n');
  std::string_view requestLine = head.substr(0, lineEnd);
  if (!requestLine.empty() && requestLine.back() == '\r') requestLine.remove_suffix(1);
  auto space = requestLine.find(' ');
  h.method = std::string(requestLine.substr(0, space));
  if (space != std::string_view::npos) {
    std::string_view target = requestLine.substr(space + 1);
    h.target = std::string(target.substr(0, target.find(' ')));
  }
  for (size_t at = lineEnd; at != std::string_view::npos && at + 1 < head.size(); at = lineEnd) {
    lineEnd = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, lineEnd == std::string_view::npos ? lineEnd : lineEnd - at - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (startsWithNoCase(line, "content-length:")) {
      std::string value = trimmed(line.substr(15));
      int64_t length = 0;
      bool digits = !value.empty() && value.size() <= 18;
      for (char d : value) digits = digits && d >= '0' && d <= '9', length = length * 10 + (d - '0');
      h.contentLength = digits ? length : INT64_MAX;
    } else if (startsWithNoCase(line, "transfer-encoding:")) {
      h.chunked = true;
    } else if (startsWithNoCase(line, "content-encoding:")) {
      h.encoded = true;
    } else if (startsWithNoCase(line, "expect:")) {
      std::string value = trimmed(line.substr(7));
      std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
      h.expectsContinue = value == "100-continue";
      h.expectLine = at + 1;
      h.expectLineEnd = lineEnd == std::string_view::npos ? head.size() : lineEnd + 1;
    }
  }
  return h;
}

// Finds where a chunked body ends as its bytes arrive, so the room knows when it has all
// of it. What is not well formed ends it early; the parser then refuses the request.
class ChunkedEnd {
 public:
  // The offset in [data, data + size) just past the body's end, or npos.
  size_t feed(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      const char c = data[i];
      switch (_state) {
        case State::size:
          if (std::isxdigit((unsigned char)c)) {
            _left = _left * 16 + uint64_t(std::isdigit((unsigned char)c) ? c - '0' : std::tolower(c) - 'a' + 10);
            if (_left > (uint64_t(1) << 40)) return i + 1;
          } else if (c == '\n') {
            _state = _left ? State::data : State::trailer;
          } else if (c != '\r') {
            _state = State::extension;
          }
          break;
        case State::extension:
          if (c == '\n') _state = _left ? State::data : State::trailer;
          break;
        case State::data: {
          const size_t take = size_t(std::min<uint64_t>(_left, size - i));
          i += take - 1;
          _left -= take;
          if (_left == 0) _state = State::dataEnd;
          break;
        }
        case State::dataEnd:
          if (c == '\n') _state = State::size;
          break;
        case State::trailer:
          if (c == '\n') return i + 1;
          if (c != '\r') _state = State::trailerLine;
          break;
        case State::trailerLine:
          if (c == '\n') _state = State::trailer;
          break;
      }
    }
    return std::string::npos;
  }

 private:
  enum class State { size, extension, data, dataEnd, trailer, trailerLine };
  State _state = State::size;
  uint64_t _left = 0;
};

// An unnamed file in `dir` that is gone once closed; -1 when none can be made.
int unnamedFile(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  std::string name = (dir / "incoming-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// Thrown where the library, asked "Expect: 100-continue", would send its 100 Continue and
// read the body: the room sends it and reads the body instead.
struct ContinueAsked {};

// Stands for bytes of a file in a write to the stream: sendFromFile() names the file.
const char kFileBytes[1] = {};

// What is left to write of an answer: bytes in memory and spans of files, in order.
class PendingAnswer {
 public:
  bool empty() const { return _pieces.empty(); }
  void add(const char* data, size_t size) {
    if (_pieces.empty() || _pieces.back().file) _pieces.emplace_back();
    _pieces.back().bytes.append(data, size);
  }
  void addFile(std::shared_ptr<int> file, int64_t offset, int64_t length) {
    Piece piece;
    piece.file = std::move(file);
    piece.offset = offset;
    piece.length = length;
    _pieces.push_back(std::move(piece));
  }
  void clear() { _pieces.clear(); }
  // Sends what the socket takes now: the bytes sent, or -1 when the connection (or a file)
  // failed.
  int64_t sendSome(socket_t sock) {
    int64_t total = 0;
    while (!_pieces.empty()) {
      Piece& p = _pieces.front();
      ssize_t sent;
      if (p.file) {
        off_t at = off_t(p.offset);
        sent = ::sendfile(sock, *p.file, &at, size_t(std::min<int64_t>(p.length, 1 << 30)));
      } else {
        sent = ::send(sock, p.bytes.data() + p.at, p.bytes.size() - p.at, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? total : -1;
      if (sent == 0) return p.file ? -1 : total;  // a file shorter than its answer said
      total += sent;
      if (p.file) {
        p.offset += sent;
        p.length -= sent;
        if (p.length == 0) _pieces.pop_front();
      } else if ((p.at += size_t(sent)) == p.bytes.size()) {
        _pieces.pop_front();
      }
    }
    return total;
  }

 private:
  struct Piece {
    std::string bytes;
    size_t at = 0;
    std::shared_ptr<int> file;
    int64_t offset = 0, length = 0;
  };
  std::deque<Piece> _pieces;
};

}  // namespace

struct GuardedHttpServer::Connection {
  enum class Phase { headers, body, working, answering, draining, idle };
  socket_t sock = INVALID_SOCKET;
  std::string address, network;  // budget keys; empty for a trusted proxy
  Phase phase = Phase::headers;
  bool watched = false;          // in the room's epoll set
  SteadyClock::time_point deadline;
  size_t served = 0;             // requests answered on it

  // The request: its headers, then its body when that is held in memory.
  std::string bytes;
  size_t headEnd = 0;            // where its headers end in `bytes`; 0 until they have come
  std::string next;              // what came behind it, the start of the next request
  int spill = -1;                // the body, when it waits in a file
  int64_t spilled = 0;
  int64_t bodyLeft = 0;          // bytes of a body with a length still to come
  enum class Framing { length, chunked, untilClose } framing = Framing::length;
  size_t bodyCap = 0;            // raw bytes a body without a length may bring
  int64_t bodyBytes = 0;         // what has come of the body
  ChunkedEnd chunks;
  SteadyClock::time_point bodyStart;
  int64_t heldForBody = 0;       // of the buffer budget
  bool transfer = false;         // holds one of the transfers' connections
  bool peerClosed = false;       // the body ended with the client's half of the connection
  bool checking = false;         // a worker decides whether the body is wanted
  bool continueNow = false;      // it is: read it
  bool wantsContinue = false;    // and send 100 Continue first, as the client waits for one
  std::string early;             // what came of the body before the worker decided
  // A fast body near its end goes to its worker while the rest still arrives: the room
  // reads on into `bytes`, sized for the whole body, and tells how far it is filled.
  bool streamed = false;
  std::mutex arrivalMutex;
  std::condition_variable arrival;
  size_t filled = 0;             // guarded by arrivalMutex; written by the room only
  bool streamEnded = false;      // guarded by arrivalMutex: no more will come
  bool awaited = false;          // guarded by arrivalMutex: the worker waits for more

  // The answer, as the worker left it to be written.
  PendingAnswer out;
  int64_t heldForAnswer = 0;
  int64_t answered = 0;          // answer bytes sent
  bool answering = false;
  SteadyClock::time_point answerStart;
  bool closeAfter = false, drain = false;
  int64_t drained = 0;
};

namespace {

using Connection = GuardedHttpServer::Connection;

// Serves the library's request parser the bytes the room read, counting what it takes of
// the request line and headers and failing the read that would go over the limits; it
// also reads the few headers that decide how much body may follow, so a body is bounded by
// the bytes that arrived, whatever the library would do with them. What the library writes
// goes out at once as far as the socket takes it, and the rest to the connection's answer
// for the room to write.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(Connection& c, const ConnectionLimits& limits, const RouteTermsOf& routeTerms,
                std::atomic<int>& transfers, int maxTransfers, std::function<bool(int64_t)> reserve,
                std::chrono::milliseconds writeTimeout)
      : _c(c),
        _limits(limits),
        _routeTerms(routeTerms),
        _transfers(transfers),
        _maxTransfers(maxTransfers),
        _reserve(std::move(reserve)),
        _writeTimeout(writeTimeout) {
    _headerBytes = _headerLines = _lineLength = 0;
    _inHeaders = true;
  }
  ~GuardedStream() override { endRequest(); }

  void endRequest() {
    if (_transfer) _transfers.fetch_sub(1);
    _transfer = false;
  }
  RequestRefusal refusal() const { return _refusal; }
  bool tripped() const { return _refusal != RequestRefusal::none; }
  // When it asks "Expect: 100-continue" before its body: stop where the library would read it.
  void stopAtContinue() { _stopAtContinue = true; }

  bool is_readable() const override { return true; }  // every byte there is has come
  bool is_writable() const override { return !_direct || waitFor(_c.sock, POLLOUT, writeWait()); }

  ssize_t read(char* ptr, size_t size) override {
    if (tripped()) return -1;
    if (!_inHeaders && _bodyBytes >= _bodyLimit) {
      // Asked for more than the body may hold: only a body without a length gets here.
      _refusal = RequestRefusal::bodyTooLarge;
      return -1;
    }
    if (_begin == _end && !fill()) return 0;
    size_t n = std::min(size, _end - _begin);
    if (_inHeaders) n = countHeaderBytes(n);  // the last of these ends the headers, not a body byte
    else _bodyBytes += n = std::min(n, _bodyLimit - _bodyBytes);
    if (tripped()) return -1;
    std::memcpy(ptr, _data + _begin, n);
    _begin += n;
    return ssize_t(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (_stopAtContinue && std::string_view(ptr, size).rfind("HTTP/1.1 100 ", 0) == 0) throw ContinueAsked{};
    if (!_c.answering) {
      _c.answering = true;
      _c.answerStart = SteadyClock::now();
    }
    const bool first = _c.out.empty();
    if (ptr == kFileBytes) {
      _c.out.addFile(std::move(_file), _fileOffset, int64_t(size));
    } else {
      size_t left = size;
      if (first) {
        // Nothing waits before it: what the socket takes now needs no copy.
        ssize_t sent;
        do sent = ::send(_c.sock, ptr, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (sent < 0 && errno == EINTR);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (sent > 0) ptr += sent, left -= size_t(sent), _c.answered += sent;
        if (left == 0) return ssize_t(size);
      }
      if (!_direct && hold(left)) {
        _c.out.add(ptr, left);
        return ssize_t(size);
      }
      // Memory's share is taken: the answer so far, then the rest, go out from here.
      _direct = true;
      _c.out.add(ptr, left);
    }
    if (_direct) return flushNow() ? ssize_t(size) : -1;
    if (first) {
      int64_t sent = _c.out.sendSome(_c.sock);
      if (sent < 0) return -1;
      _c.answered += sent;
    }
    return ssize_t(size);
  }

  // The span of a file that the next write of kFileBytes stands for.
  void nameFile(std::shared_ptr<int> file, int64_t offset) {
    _file = std::move(file);
    _fileOffset = offset;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(_c.sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(_c.sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
  }
  socket_t socket() const override { return _c.sock; }

 private:
  // The next bytes of the request: its bytes in memory, then its body's file.
  bool fill() {
    size_t arrived = _c.bytes.size();
    if (_c.streamed) {
      std::unique_lock lock(_c.arrivalMutex);
      _c.awaited = true;
      _c.arrival.wait(lock, [&] { return _c.filled > _fromMemory || _c.streamEnded; });
      _c.awaited = false;
      arrived = _c.filled;
    }
    if (_fromMemory < arrived) {
      _data = _c.bytes.data();
      _begin = _fromMemory;
      _end = _fromMemory = arrived;
      return true;
    }
    if (_c.spill < 0 || _fromFile >= _c.spilled) return false;
    if (!_fileBuffer) _fileBuffer = std::make_unique<char[]>(kFileBuffer);
    ssize_t got;
    do got = ::pread(_c.spill, _fileBuffer.get(), size_t(std::min<int64_t>(kFileBuffer, _c.spilled - _fromFile)),
                     off_t(_fromFile));
    while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    _fromFile += got;
    _data = _fileBuffer.get();
    _begin = 0;
    _end = size_t(got);
    return true;
  }

  bool hold(size_t size) {
    if (!_reserve(int64_t(size))) return false;
    _c.heldForAnswer += int64_t(size);
    return true;
  }

  // Sends what waits, waiting no longer than the answer's bytes so far may take at the
  // least rate: a reader that stops, or crawls, is dropped.
  bool flushNow() {
    for (;;) {
      int64_t sent = _c.out.sendSome(_c.sock);
      if (sent < 0) return false;
      _c.answered += sent;
      if (_c.out.empty()) return true;
      if (!waitFor(_c.sock, POLLOUT, writeWait())) return false;
    }
  }

  std::chrono::milliseconds writeWait() const {
    if (!_c.answering) return _writeTimeout;
    auto deadline = _c.answerStart + std::chrono::seconds(_limits.responseGraceSeconds) +
                    std::chrono::milliseconds(_c.answered * 1000 / std::max<int64_t>(1, _limits.minResponseBytesPerSecond));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return std::clamp(left, std::chrono::milliseconds(0), _writeTimeout);
  }

  // How many of the next `n` buffered bytes the parser may take: up to the blank line that
  // ends the headers, and none once a limit is passed.
  size_t countHeaderBytes(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      char c = _data[_begin + i];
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
      _contentLength = readHead("\n" + _line).contentLength;  // the parser refuses what is not a number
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
    _bodyBytes = 0;
    RequestHead h = readHead(_requestLine);
    const RouteTerms terms = _routeTerms ? _routeTerms(h.method, h.target) : RouteTerms{SIZE_MAX / 2, false};
    const size_t limit = terms.maxBody;
    if (_encoded) _refusal = RequestRefusal::encodedBody;
    else if (_contentLength > int64_t(limit) && !_chunked) _refusal = RequestRefusal::bodyTooLarge;
    if (terms.transfer && !tripped() && !_stopAtContinue) {
      if (_transfers.fetch_add(1) < _maxTransfers) _transfer = true;
      else {
        _transfers.fetch_sub(1);
        _refusal = RequestRefusal::transfersBusy;
      }
    }
    _bodyLimit = _chunked || _contentLength < 0 ? limit + std::max<size_t>(limit / 8, 4096) : limit;
  }

  Connection& _c;
  const ConnectionLimits& _limits;
  const RouteTermsOf& _routeTerms;
  std::atomic<int>& _transfers;
  const int _maxTransfers;
  std::function<bool(int64_t)> _reserve;
  std::chrono::milliseconds _writeTimeout;
  bool _transfer = false;  // holds one of the transfers' workers
  bool _direct = false;    // writes at the reader's pace, memory's share being taken
  bool _stopAtContinue = false;
  std::shared_ptr<int> _file;
  int64_t _fileOffset = 0;
  const char* _data = nullptr;
  size_t _begin = 0, _end = 0, _fromMemory = 0;
  int64_t _fromFile = 0;
  static constexpr int64_t kFileBuffer = 256 * 1024;
  std::unique_ptr<char[]> _fileBuffer;
  bool _inHeaders = true;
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
  size_t _bodyBytes = 0;
  size_t _bodyLimit = 0;
};

thread_local GuardedStream* tCurrentStream = nullptr;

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

}  // namespace

RequestRefusal requestRefusal() { return tCurrentStream ? tCurrentStream->refusal() : RequestRefusal::none; }

bool sendFromFile(httplib::DataSink& sink, std::shared_ptr<int> file, int64_t offset, size_t length) {
  if (tCurrentStream) {
    tCurrentStream->nameFile(std::move(file), offset);
    return sink.write(kFileBytes, length);
  }
  char buffer[65536];
  while (length > 0) {
    ssize_t got = ::pread(*file, buffer, std::min(length, sizeof buffer), off_t(offset));
    if (got <= 0 || !sink.write(buffer, size_t(got))) return false;
    offset += got;
    length -= size_t(got);
  }
  return true;
}

// Connections no worker holds: waiting for their request's headers and body, or for their
// next request, or taking their answer. One thread reads and writes them all with epoll, so
// a client that trickles its request or reads its answer slowly costs a socket and its
// bytes, never a worker.
class GuardedHttpServer::Room {
 public:
  Room(GuardedHttpServer& server, httplib::ThreadPool& pool) : _server(server), _pool(pool) {
    _epoll = ::epoll_create1(EPOLL_CLOEXEC);
    _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = _wake;
    ::epoll_ctl(_epoll, EPOLL_CTL_ADD, _wake, &e);
    _thread = std::thread([this] { run(); });
  }
  ~Room() {
    stop();
    closeReturned();
    ::close(_epoll);
    ::close(_wake);
  }

  // Closes every connection it holds; those workers hold come back to closeReturned().
  void stop() {
    {
      std::lock_guard lock(_inboxMutex);
      if (_stopping) return;
      _stopping = true;
    }
    wake();
    _thread.join();
  }
  void closeReturned() {
    std::vector<Connection*> returns;
    {
      std::lock_guard lock(_inboxMutex);
      returns.swap(_returns);
    }
    for (Connection* c : returns) close(std::unique_ptr<Connection>(c));
  }

  // `retried`: it came back from the other rooms, which looked for an idle connection to
  // close for it.
  void arrive(socket_t sock, bool retried = false) {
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
  void joinRing(Room* next, size_t rooms) {
    _nextRoom = next;
    _roomCount = rooms;
  }
  struct Eviction {
    std::string address;  // of the connection to close; empty: any address's
    socket_t sock;        // the connection waiting for the room
    Room* origin;
    size_t hops;          // rooms left to ask
  };
  void evict(Eviction e) {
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
  void back(std::unique_ptr<Connection> c) {
    {
      std::lock_guard lock(_inboxMutex);
      _returns.push_back(c.release());
    }
    wake();
  }


 private:
  using Phase = Connection::Phase;

  void wake() {
    uint64_t one = 1;
    (void)!::write(_wake, &one, sizeof one);
  }

  void run() {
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

  void watch(Connection& c, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = c.sock;
    if (::epoll_ctl(_epoll, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.sock, &e) == 0) c.watched = true;
  }

  // Ends the connection and gives back all it held.
  void close(std::unique_ptr<Connection> c) {
    if (c->watched) ::epoll_ctl(_epoll, EPOLL_CTL_DEL, c->sock, nullptr);
    ::shutdown(c->sock, SHUT_RDWR);
    ::close(c->sock);
    if (c->spill >= 0) ::close(c->spill);
    _server.releaseBuffer(c->heldForBody + c->heldForAnswer);
    if (c->transfer) _server.releaseTransferConnection();
    _server.release(c->address, c->network);
  }

  void drop(socket_t sock) {
    auto it = _connections.find(sock);
    if (it == _connections.end()) return;
    std::unique_ptr<Connection> c = std::move(it->second);
    _connections.erase(it);
    close(std::move(c));
  }

  // Counts a new connection against the service, its address and its network. At a limit,
  // one connection that waits between requests is closed to make room (of the same
  // address, or any at the service's), as clients keep a few open that they are not using.
  void admit(socket_t sock, bool retried) {
    auto c = std::make_unique<Connection>();
    c->sock = sock;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int port = 0;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) addressOf(peer, c->address, port);
    // A trusted proxy's connections are not counted (empty key): it limits its clients.
    c->address = isListedAddress(c->address, _server._trustedProxies) ? std::string() : canonicalAddress(c->address);
    c->network = c->address.empty() ? std::string() : networkKey(c->address);
    auto admission = _server.admit(c->address, c->network);
    if (admission != Admission::admitted) {
      const std::string whose = admission == Admission::addressFull ? c->address : std::string();
      if (dropIdle(whose)) {
        admission = _server.admit(c->address, c->network);
      } else if (!retried && _nextRoom != this) {
        // None here: the other rooms look, and the connection comes back to try again.
        return _nextRoom->evict({whose, sock, this, _roomCount - 1});
      }
    }
    if (admission != Admission::admitted) {
      // Refused before reading anything, so one address or network cannot hold the service.
      static const std::string busy =
          refusalAnswer("Too many connections from your address or network; try again shortly.");
      static const std::string full = refusalAnswer("The service has as many connections open as it takes; try again shortly.");
      const std::string& answer = admission == Admission::addressFull ? busy : full;
      ::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      return;
    }
    c->deadline = SteadyClock::now() + std::chrono::seconds(_server._limits.headerSeconds);
    // Never blocks the room, nor a worker; file bytes go out with sendfile, which has no
    // flag for that.
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    watch(*c, EPOLLIN);
    const socket_t fd = c->sock;
    _connections.emplace(fd, std::move(c));
  }

  // Closes one connection waiting between requests, of `address` (or any when empty).
  bool dropIdle(const std::string& address) {
    for (auto& [fd, other] : _connections) {
      if (other->phase == Phase::idle && (address.empty() || other->address == address)) {
        drop(fd);
        return true;
      }
    }
    return false;
  }

  void evictFor(Eviction e) {
    if (!dropIdle(e.address) && e.hops > 1 && _nextRoom != e.origin) {
      --e.hops;
      return _nextRoom->evict(std::move(e));
    }
    e.origin->arrive(e.sock, true);
  }

  void readable(Connection& c) {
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
  void headersArrived(Connection& c) {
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
        c.out.add(busy.data(), busy.size());
        c.closeAfter = c.drain = true;
        c.answerStart = SteadyClock::now();
        c.phase = Phase::answering;
        return write(c);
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

  // Holds the body in memory when the budget has room for all it may bring, otherwise in a
  // file: a body is never held back for want of memory, so a few slow ones cannot stop the
  // rest (nor each other) from arriving.
  void startBody(Connection& c, std::string arrived) {
    const int64_t most = c.framing == Connection::Framing::length ? c.bodyLeft : int64_t(c.bodyCap) + kReadBuffer;
    if (most >= 0 && _server.reserveBuffer(most)) {
      c.heldForBody = most;
      _lastBody = SteadyClock::now();
      // Room for all of it once more than a little has come: a body that trickles holds
      // only that little, and the pages of big buffers that trickling bodies touched here
      // and there would stay with the process.
      c.bytes.reserve(std::min(c.headEnd + size_t(most), c.headEnd + kFirstBody));
    } else if ((c.spill = unnamedFile(_server._spillDir)) < 0) {
      static const std::string busy = refusalAnswer("The service cannot take request bodies now; try again shortly.");
      c.out.add(busy.data(), busy.size());
      c.closeAfter = c.drain = true;
      c.answerStart = SteadyClock::now();
      c.phase = Phase::answering;
      return write(c);
    }
    c.phase = Phase::body;
    c.bodyStart = SteadyClock::now();
    c.deadline = c.bodyStart + std::chrono::seconds(_server._limits.bodyGraceSeconds);
    watch(c, EPOLLIN);
    if (!arrived.empty()) bodyArrived(c, arrived.data(), arrived.size());
  }

  void bodyArrived(Connection& c, const char* data, size_t size) {
    size_t take = size;
    bool whole = false;
    switch (c.framing) {
      case Connection::Framing::length:
        take = size_t(std::min<int64_t>(int64_t(size), c.bodyLeft));
        c.bodyLeft -= int64_t(take);
        whole = c.bodyLeft == 0;
        break;
      case Connection::Framing::chunked:
        if (size_t end = c.chunks.feed(data, size); end != std::string::npos) take = end, whole = true;
        break;
      case Connection::Framing::untilClose:
        break;
    }
    if (!keep(c, data, take)) return drop(c.sock);
    c.bodyBytes += int64_t(take);
    if (take < size) c.next.assign(data + take, size - take);
    // Past its limit a body without a length goes to a worker, which refuses it.
    if (whole || (c.framing != Connection::Framing::length && size_t(c.bodyBytes) > c.bodyCap)) return dispatch(c);
    if (c.framing == Connection::Framing::length && c.spill < 0 && c.bodyBytes >= kStreamAfter) {
      // At the pace it came so far, the rest would take less than a worker spends on a
      // part: the worker starts now and reads the rest as it comes, so the two overlap. To
      // hold a worker this way a client must send 1 MiB at hundreds of MiB/s, and its
      // worker is let go after a second without bytes.
      const auto tookUs =
          std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - c.bodyStart).count();
      if (c.bodyLeft * std::max<int64_t>(1, tookUs) < c.bodyBytes * kStreamWithinUs) return stream(c);
    }
    const ConnectionLimits& limits = _server._limits;
    c.deadline = c.bodyStart + std::chrono::seconds(limits.bodyGraceSeconds) +
                 std::chrono::milliseconds(c.bodyBytes * 1000 / std::max<int64_t>(1, limits.minBodyBytesPerSecond));
  }

  bool keep(Connection& c, const char* data, size_t size) {
    if (c.spill < 0) {
      if (c.bytes.size() + size > c.bytes.capacity()) growBody(c);
      c.bytes.append(data, size);
      return true;
    }
    while (size > 0) {
      ssize_t put = ::pwrite(c.spill, data, size, off_t(c.spilled));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      c.spilled += put;
      data += put;
      size -= size_t(put);
    }
    return true;
  }

  // The worker takes the request while the rest of its body still arrives.
  void stream(Connection& c) {
    c.filled = c.bytes.size();
    growBody(c);
    c.bytes.resize(c.filled + size_t(c.bodyLeft));  // within what was reserved: never moves
    c.streamed = true;
    c.deadline = SteadyClock::now() + kStreamStall;
    _streaming.emplace(c.sock, &c);
    dispatch(c, true);
  }

  void streamIn(Connection& c) {
    ssize_t got = ::recv(c.sock, c.bytes.data() + c.filled, size_t(std::min<int64_t>(c.bodyLeft, kReadBuffer)),
                         MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) return endStream(c);
    c.bodyLeft -= got;
    c.bodyBytes += got;
    bool awaited;
    {
      std::lock_guard lock(c.arrivalMutex);
      c.filled += size_t(got);
      awaited = c.awaited;
    }
    if (awaited) c.arrival.notify_all();
    if (c.bodyLeft == 0) endStream(c);
    else c.deadline = SteadyClock::now() + kStreamStall;
  }

  // Whole or not, nothing more is read of the streamed body.
  void endStream(Connection& c) {
    {
      std::lock_guard lock(c.arrivalMutex);
      c.streamEnded = true;
    }
    c.arrival.notify_all();
    if (c.watched) ::epoll_ctl(_epoll, EPOLL_CTL_DEL, c.sock, nullptr);
    c.watched = false;
    _streaming.erase(c.sock);
  }

  // Makes room in memory for all the body may bring, in a buffer an earlier part had
  // when there is one: its pages are there already.
  void growBody(Connection& c) {
    const size_t need = c.headEnd + size_t(c.heldForBody);
    if (need >= kPooled && !_spareBuffers.empty() && _spareBuffers.back().capacity() >= need) {
      _spareBuffers.back().assign(c.bytes);
      c.bytes.swap(_spareBuffers.back());
      _spareBuffers.pop_back();
    }
    c.bytes.reserve(need);
  }

  // A worker takes the request, whose bytes have all come (or are past a limit).
  void dispatch(Connection& c, bool streaming = false) {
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
  void resume(std::unique_ptr<Connection> owned) {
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

  void write(Connection& c) {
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

  void answered(Connection& c) {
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

  static constexpr size_t kHeadRead = 64 * 1024;
  static constexpr int64_t kStreamAfter = 1 << 20;
  // Part bodies' buffers are kept for the next parts, as a fresh one costs a fault for each
  // of its pages and unmapping it after.
  static constexpr size_t kPooled = 4 << 20;
  static constexpr size_t kPooledBuffers = 1;  // per I/O thread
  static constexpr size_t kFirstBody = 64 * 1024;
  static constexpr auto kSpareFor = std::chrono::seconds(5);
  static constexpr int64_t kStreamWithinUs = 20'000;
  static constexpr auto kStreamStall = std::chrono::seconds(1);
  static constexpr size_t kReadBuffer = 256 * 1024;
  static constexpr int64_t kMaxDrained = 64 << 20;

  GuardedHttpServer& _server;
  httplib::ThreadPool& _pool;  // the workers that answer complete requests
  int _epoll = -1, _wake = -1;
  std::mutex _inboxMutex;
  struct Arrival {
    socket_t sock;
    bool retried;
  };
  std::vector<Arrival> _arrivals;      // guarded by _inboxMutex
  std::vector<Eviction> _evictions;    // guarded by _inboxMutex
  Room* _nextRoom = this;
  size_t _roomCount = 1;
  std::vector<Connection*> _returns;   // guarded by _inboxMutex
  bool _stopping = false;              // guarded by _inboxMutex
  std::unordered_map<socket_t, std::unique_ptr<Connection>> _connections;  // the room's thread only
  std::unordered_map<socket_t, Connection*> _streaming;  // held by workers, bodies still read here
  std::vector<std::string> _spareBuffers;  // buffers of part bodies, for the next ones
  SteadyClock::time_point _lastBody;       // when a body last took memory
  std::unique_ptr<char[]> _buffer = std::make_unique<char[]>(kReadBuffer);
  std::thread _thread;
};

// A few rooms, each on a thread of its own, so that reading bodies is not one core's work
// (a client's parallel uploads included), and the pool of workers they share. The library
// hands each accepted connection over as a job; taken here at once, on the accepting
// thread, it goes to a room rather than to a worker, to each in turn.
class GuardedHttpServer::Rooms final : public httplib::TaskQueue {
 public:
  Rooms(GuardedHttpServer& server, int workers, int rooms) : _pool(size_t(std::max(1, workers))) {
    for (int i = 0; i < std::max(1, rooms); ++i) _rooms.push_back(std::make_unique<Room>(server, _pool));
    for (size_t i = 0; i < _rooms.size(); ++i) _rooms[i]->joinRing(_rooms[(i + 1) % _rooms.size()].get(), _rooms.size());
  }
  ~Rooms() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    tRooms = this;
    fn();  // process_and_close_socket(), which calls arrive()
    tRooms = nullptr;
  }
  void shutdown() override {
    if (_shut) return;
    _shut = true;
    for (auto& room : _rooms) room->stop();
    _pool.shutdown();  // the requests being answered are finished first
    for (auto& room : _rooms) room->closeReturned();
  }

  void arrive(socket_t sock) { _rooms[_next++ % _rooms.size()]->arrive(sock); }

  static thread_local Rooms* tRooms;

 private:
  httplib::ThreadPool _pool;
  std::vector<std::unique_ptr<Room>> _rooms;
  size_t _next = 0;  // the accepting thread's only
  bool _shut = false;
};

thread_local GuardedHttpServer::Rooms* GuardedHttpServer::Rooms::tRooms = nullptr;

GuardedHttpServer::GuardedHttpServer(ConnectionLimits limits, std::vector<std::string> trustedProxies,
                                     RouteTermsOf routeTerms, int workers, std::filesystem::path spillDir)
    : _limits(limits),
      _trustedProxies(std::move(trustedProxies)),
      _routeTerms(std::move(routeTerms)),
      _spillDir(std::move(spillDir)),
      _maxTransfers(std::max(1, workers - limits.reservedWorkers)) {
  // The library's default adds SO_REUSEPORT, with which a second service on the same
  // address starts without an error and takes part of the first one's connections.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Each connection is a descriptor, and the usual soft limit of 1,024 would refuse them
  // long before the cap does.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, rlim_t(_limits.maxConnections) * 2 + 256);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  new_task_queue = [this, workers] { return new Rooms(*this, workers, kRooms); };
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

GuardedHttpServer::Admission GuardedHttpServer::admit(const std::string& address, const std::string& network) {
  std::lock_guard lock(_mutex);
  if (_limits.maxConnections > 0 && _connections >= _limits.maxConnections) return Admission::serviceFull;
  if (_limits.maxConnectionsPerAddress > 0 && !address.empty()) {
    int& open = _open[address];
    int& inNetwork = _networks[network];
    const int networkLimit = _limits.maxConnectionsPerNetwork;
    if (open >= _limits.maxConnectionsPerAddress || (networkLimit > 0 && inNetwork >= networkLimit)) {
      if (open == 0) _open.erase(address);
      if (inNetwork == 0) _networks.erase(network);
      return Admission::addressFull;
    }
    ++open;
    ++inNetwork;
  }
  ++_connections;
  return Admission::admitted;
}

void GuardedHttpServer::release(const std::string& address, const std::string& network) {
  std::lock_guard lock(_mutex);
  --_connections;
  if (_limits.maxConnectionsPerAddress <= 0 || address.empty()) return;
  if (auto it = _open.find(address); it != _open.end() && --it->second <= 0) _open.erase(it);
  if (auto it = _networks.find(network); it != _networks.end() && --it->second <= 0) _networks.erase(it);
}

bool GuardedHttpServer::takeTransferConnection() {
  std::lock_guard lock(_mutex);
  if (_limits.maxConnections > 0 && _transferConnections >= _limits.maxConnections - _limits.reservedConnections)
    return false;
  ++_transferConnections;
  return true;
}

void GuardedHttpServer::releaseTransferConnection() {
  std::lock_guard lock(_mutex);
  --_transferConnections;
}

bool GuardedHttpServer::reserveBuffer(int64_t bytes) {
  if (bytes > _limits.bufferBytes) return false;
  if (_buffered.fetch_add(bytes) + bytes <= _limits.bufferBytes) return true;
  _buffered.fetch_sub(bytes);
  return false;
}

void GuardedHttpServer::releaseBuffer(int64_t bytes) { _buffered.fetch_sub(bytes); }

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  if (Rooms::tRooms) Rooms::tRooms->arrive(sock);
  else ::close(sock);
  return true;
}

void GuardedHttpServer::serve(Connection& c) {
  GuardedStream stream(c, _limits, _routeTerms, _transfers, _maxTransfers,
                       [this](int64_t bytes) { return reserveBuffer(bytes); },
                       toMillis(write_timeout_sec_, write_timeout_usec_));
  if (c.checking) stream.stopAtContinue();
  tCurrentStream = &stream;
  bool closed = false, ok = false;
  const bool last = c.served + 1 >= keep_alive_max_count_ || svr_sock_ == INVALID_SOCKET || c.peerClosed;
  try {
    // The library answers a list of ranges with every one of them, overlapping or not;
    // the routes that serve ranges read the Range header themselves.
    ok = process_request(stream, last, closed, [](httplib::Request& req) { req.ranges.clear(); });
  } catch (const ContinueAsked&) {
    c.continueNow = true;
  }
  stream.endRequest();
  tCurrentStream = nullptr;
  if (c.continueNow) return;
  ++c.served;
  // Asked to wait for a go-ahead and refused instead, a sender may send its body anyway.
  c.closeAfter = !ok || closed || last || stream.tripped() || c.checking;
  c.drain = stream.tripped() || c.checking;
}

}  // namespace kavro::server
