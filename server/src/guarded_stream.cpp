/*
 * Feeds the library's parser the request bytes received on a connection and takes the answer it
 * writes, holding both to the limits. read() counts header bytes line by line; at the blank line
 * endHeaders() asks for the route's terms, and from then on bytes go through readSpan(), which
 * readBody() calls directly to spare a copy. A broken limit sets a refusal that stops further
 * reads and that requestRefusal() reports on the same thread. write() sends what the socket takes
 * and queues the rest on the connection, or flushes it itself once the buffer budget is used up.
 */
#include "guarded_connection.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace kavro::server {

bool waitFor(socket_t sock, short events, std::chrono::milliseconds wait) {
  auto deadline = SteadyClock::now() + wait;
  for (;;) {
    // The time left is worked out anew on each turn, so a signal that interrupts poll() does not
    // lengthen the wait. With no time left it still polls once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    pollfd p{sock, events, 0};
    int r = ::poll(&p, 1, int(std::max<int64_t>(0, left.count())));
    // A hang-up or error counts as ready, so the caller's next socket call meets the real failure
    // rather than a time-out.
    if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// For a family other than IPv4 and IPv6, `ip` becomes empty and `port` keeps the value it came
// with.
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

// Only `text` is lowered, so `prefix` must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower((unsigned char)text[i]) != prefix[i]) return false;
  return true;
}

// For "GET / HTTP/1.1\r\n\r\n" the blank line's pattern starts at 14, so the result is 18. Bare
// newlines are looked for only when the CRLF form is absent.
size_t headersEnd(std::string_view bytes) {
  size_t end = bytes.find("\r\n\r\n");
  if (end != std::string_view::npos) return end + 4;
  end = bytes.find("\n\n");
  return end == std::string_view::npos ? end : end + 2;
}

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
  // `at` is the newline before the line being read, so each header starts at `at + 1`. A last line
  // without a newline is still read, and npos then ends the loop.
  for (size_t at = lineEnd; at != std::string_view::npos && at + 1 < head.size(); at = lineEnd) {
    lineEnd = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, lineEnd == std::string_view::npos ? lineEnd : lineEnd - at - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (startsWithNoCase(line, "content-length:")) {
      std::string value = trimmed(line.substr(15));
      int64_t length = 0;
      // Eighteen digits fit an int64_t whatever they are. An empty value, a sign or a longer
      // number becomes INT64_MAX instead of passing for a missing length.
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
      // The range runs from the line's first byte to just past its newline, so it covers the whole
      // line.
      h.expectLine = at + 1;
      h.expectLineEnd = lineEnd == std::string_view::npos ? head.size() : lineEnd + 1;
    }
  }
  return h;
}

GuardedStream::GuardedStream(Connection& c, const ConnectionLimits& limits, const RouteTermsOf& routeTerms,
                             std::atomic<int>& transfers, int maxTransfers,
                             std::function<bool(int64_t)> reserve, std::chrono::milliseconds writeTimeout)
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

void GuardedStream::endRequest() {
  // The flag makes this safe to repeat: serve() calls it and the destructor calls it again, but
  // the slot is given back once.
  if (_transfer) _transfers.fetch_sub(1);
  _transfer = false;
}

ssize_t GuardedStream::read(char* ptr, size_t size) {
  if (tripped()) return -1;
  if (!_inHeaders) {
    const std::string_view span = readSpan(size);
    if (tripped()) return -1;
    if (!span.empty()) std::memcpy(ptr, span.data(), span.size());
    return ssize_t(span.size());
  }
  // Having no more header bytes is reported as 0, the end of input, while a refusal is -1.
  if (_begin == _end && !fill()) return 0;
  // The last of these ends the headers, not a body byte.
  const size_t n = countHeaderBytes(std::min(size, _end - _begin));
  if (tripped()) return -1;
  std::memcpy(ptr, _data + _begin, n);
  _begin += n;
  return ssize_t(n);
}

// Hands out a view into the connection's memory or the file buffer without copying. An empty view
// means the end or a refusal, which tripped() tells apart.
std::string_view GuardedStream::readSpan(size_t most) {
  if (tripped() || _inHeaders) return {};
  if (_bodyBytes >= _bodyLimit) {
    // Asked for more than the body may hold: only a body without a length gets here.
    _refusal = RequestRefusal::bodyTooLarge;
    return {};
  }
  if (_begin == _end && !fill()) return {};
  const size_t n = std::min({most, _end - _begin, _bodyLimit - _bodyBytes});
  std::string_view span(_data + _begin, n);
  _begin += n;
  _bodyBytes += n;
  return span;
}

ssize_t GuardedStream::write(const char* ptr, size_t size) {
  // This comes before anything is marked as answered or sent, so the connection has no answer
  // started when serve() catches the exception.
  if (_stopAtContinue && std::string_view(ptr, size).rfind("HTTP/1.1 100 ", 0) == 0) throw ContinueAsked{};
  if (!_c.answering) {
    _c.answering = true;
    _c.answerStart = SteadyClock::now();
  }
  const bool first = _c.out.empty();
  // The pointer itself is compared, not the byte behind it: `size` is then the length of the file
  // span, and nothing is read from `ptr`.
  if (ptr == kFileBytes) {
    _c.out.addFile(std::move(_file), _fileOffset, int64_t(size));
  } else {
    size_t left = size;
    // Sending directly is allowed only when nothing is queued; otherwise these bytes would
    // overtake earlier ones.
    if (first) {
      // Nothing waits before it: what the socket takes now needs no copy.
      ssize_t sent;
      do sent = ::send(_c.sock, ptr, left, MSG_NOSIGNAL | MSG_DONTWAIT);
      while (sent < 0 && errno == EINTR);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (sent > 0) ptr += sent, left -= size_t(sent), _c.answered += sent;
      if (left == 0) return ssize_t(size);
    }
    // If the socket took 60,000 of 100,000 bytes, the other 40,000 are reserved and copied here,
    // and the library is told that all 100,000 were written.
    if (!_direct && hold(left)) {
      _c.out.add(ptr, left);
      return ssize_t(size);
    }
    // Memory's share is taken: the answer so far, then the rest, go out from here.
    _direct = true;
    _c.out.add(ptr, left);
  }
  if (_direct) return flushNow() ? ssize_t(size) : -1;
  // Only a file span gets here, as bytes in memory have returned or switched to direct writing.
  // What the socket takes goes now, and the room writes the rest.
  if (first) {
    int64_t sent = _c.out.sendSome(_c.sock);
    if (sent < 0) return -1;
    _c.answered += sent;
  }
  return ssize_t(size);
}

// The span of a file that the next write of kFileBytes stands for.
void GuardedStream::nameFile(std::shared_ptr<int> file, int64_t offset) {
  // The next write of kFileBytes moves this handle into the queue, so each such write needs its
  // own call first.
  _file = std::move(file);
  _fileOffset = offset;
}

void GuardedStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(_c.sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
}

void GuardedStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(_c.sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
}

// The next bytes of the request: its bytes in memory, then its body's file.
bool GuardedStream::fill() {
  // Callers come here only when `_begin == _end`, since the current span is replaced.
  // `_fromMemory` marks how much of `bytes`, headers included, was already handed over.
  size_t arrived = _c.bytes.size();
  if (_c.streamed) {
    std::unique_lock lock(_c.arrivalMutex);
    _c.awaited = true;
    // Waking on `streamEnded` as well keeps a worker from waiting forever for a body that was cut
    // short; with nothing new in memory, the code below then reports the end.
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

bool GuardedStream::hold(size_t size) {
  // The reservation is noted on the connection because the queued bytes outlive this stream, which
  // lasts for one serve() call.
  if (!_reserve(int64_t(size))) return false;
  _c.heldForAnswer += int64_t(size);
  return true;
}

// Sends what waits, waiting no longer than the answer's bytes so far may take at the
// least rate: a reader that stops, or crawls, is dropped.
bool GuardedStream::flushNow() {
  for (;;) {
    int64_t sent = _c.out.sendSome(_c.sock);
    if (sent < 0) return false;
    _c.answered += sent;
    if (_c.out.empty()) return true;
    if (!waitFor(_c.sock, POLLOUT, writeWait())) return false;
  }
}

std::chrono::milliseconds GuardedStream::writeWait() const {
  if (!_c.answering) return _writeTimeout;
  // The deadline moves on as bytes are sent. With a grace of 10 s and a least rate of 1,000 bytes
  // per second, 50,000 sent bytes allow 60 s from the start of the answer; after 55 s, 5 s are
  // left, or the write time-out if that is shorter.
  auto deadline = _c.answerStart + std::chrono::seconds(_limits.responseGraceSeconds) +
                  std::chrono::milliseconds(_c.answered * 1000 / std::max<int64_t>(1, _limits.minResponseBytesPerSecond));
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return std::clamp(left, std::chrono::milliseconds(0), _writeTimeout);
}

// How many of the next `n` buffered bytes the parser may take: up to the blank line that
// ends the headers, and none once a limit is passed.
size_t GuardedStream::countHeaderBytes(size_t n) {
  // Each byte is counted once, because read() consumes exactly the number returned here.
  for (size_t i = 0; i < n; ++i) {
    char c = _data[_begin + i];
    if (++_headerBytes > _limits.maxHeaderBytes) {
      _refusal = RequestRefusal::headersTooLarge;
      return 0;
    }
    if (c == '\n') {
      // Carriage returns do not add to `_lineLength`, so "\r\n" and "\n" both count as blank.
      // Stopping at `i + 1` leaves any body bytes in the buffer for readSpan().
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
      // `_lineLength` goes on counting after `_line` is full. A Range line is refused at its 201st
      // character, before the parser is given the piece that holds it.
      if (_lineLength > kMaxRangeLine && startsWithNoCase(_line, "range:")) {
        _refusal = RequestRefusal::rangeList;
        return 0;
      }
    }
  }
  return n;
}

void GuardedStream::endLine() {
  // The count was raised just before this call, so 1 means the request line.
  if (_headerLines == 1) {
    _requestLine = _line;
  } else if (startsWithNoCase(_line, "content-encoding:")) {
    _encoded = true;
  } else if (startsWithNoCase(_line, "transfer-encoding:")) {
    _chunked = true;
  } else if (startsWithNoCase(_line, "content-length:")) {
    // The leading newline stands for an empty request line, so readHead() takes the text as a
    // header.
    _contentLength = readHead("\n" + _line).contentLength;  // the parser refuses what is not a number
  }
  _line.clear();
  _lineLength = 0;
}

// No route reads an encoded body, and the library would unpack one into memory before
// any limit is checked; a body that says how long it is may not say more than the
// route takes. One that does not (chunked, or until the connection closes) is cut off
// once its bytes, framing included, pass the route's limit by more than framing needs.
void GuardedStream::endHeaders() {
  _inHeaders = false;
  _bodyBytes = 0;
  RequestHead h = readHead(_requestLine);
  const RouteTerms terms = _routeTerms ? _routeTerms(h.method, h.target) : RouteTerms{SIZE_MAX / 2, false};
  const size_t limit = terms.maxBody;
  if (_encoded) _refusal = RequestRefusal::encodedBody;
  else if (_contentLength > int64_t(limit) && !_chunked) _refusal = RequestRefusal::bodyTooLarge;
  // A pass that stops at the go-ahead reads no body, so it takes no transfer slot.
  if (terms.transfer && !tripped() && !_stopAtContinue) {
    // Adding first and undoing on failure lets workers compete without a lock: with a maximum of 3
    // and 3 taken, fetch_add returns 3, and the addition is taken back.
    if (_transfers.fetch_add(1) < _maxTransfers) _transfer = true;
    else {
      _transfers.fetch_sub(1);
      _refusal = RequestRefusal::transfersBusy;
    }
  }
  // The allowance for framing is an eighth of the limit, but at least 4,096 bytes: 10,000 becomes
  // 14,096, and 1,000,000 becomes 1,125,000.
  _bodyLimit = _chunked || _contentLength < 0 ? limit + std::max<size_t>(limit / 8, 4096) : limit;
}

// serve() sets this around process_request(); at other times it is null, and the functions below
// fall back to the library's reader, a copying loop or no refusal.
thread_local GuardedStream* tCurrentStream = nullptr;

RequestRefusal requestRefusal() { return tCurrentStream ? tCurrentStream->refusal() : RequestRefusal::none; }

bool readBody(const httplib::ContentReader& reader, size_t length,
              const std::function<bool(const char*, size_t)>& sink) {
  if (!tCurrentStream || tCurrentStream->chunked()) return reader(sink);  // the library unframes chunks
  while (length > 0) {
    // The span holds at most `length` bytes, so the subtraction cannot wrap. `sink` must finish
    // with it before the next turn, which may refill the buffer.
    std::string_view span = tCurrentStream->readSpan(length);
    if (span.empty()) return false;
    if (!sink(span.data(), span.size())) return false;
    length -= span.size();
  }
  return true;
}

bool sendFromFile(httplib::DataSink& sink, std::shared_ptr<int> file, int64_t offset, size_t length) {
  if (tCurrentStream) {
    // The name must be set before the write, and the sink has to pass the kFileBytes pointer on
    // unchanged for write() to recognise it.
    tCurrentStream->nameFile(std::move(file), offset);
    return sink.write(kFileBytes, length);
  }
  char buffer[65536];
  while (length > 0) {
    ssize_t got = ::pread(*file, buffer, std::min(length, sizeof buffer), off_t(offset));
    // Reaching the file's end before `length` bytes is a failure too, as the answer would fall
    // short.
    if (got <= 0 || !sink.write(buffer, size_t(got))) return false;
    offset += got;
    length -= size_t(got);
  }
  return true;
}

}  // namespace kavro::server
