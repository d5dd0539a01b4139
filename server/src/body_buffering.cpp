#include "guarded_connection.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace kavro::server {

size_t ChunkedEnd::feed(const char* data, size_t size) {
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

int unnamedFile(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  std::string name = (dir / "incoming-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// Holds the body in memory when the budget has room for all it may bring, otherwise in a
// file: a body is never held back for want of memory, so a few slow ones cannot stop the
// rest (nor each other) from arriving.
void GuardedHttpServer::Room::startBody(Connection& c, std::string arrived) {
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
    return refuseNow(c, busy);
  }
  c.phase = Phase::body;
  c.bodyStart = SteadyClock::now();
  c.deadline = c.bodyStart + std::chrono::seconds(_server._limits.bodyGraceSeconds);
  watch(c, EPOLLIN);
  if (!arrived.empty()) bodyArrived(c, arrived.data(), arrived.size());
}

void GuardedHttpServer::Room::bodyArrived(Connection& c, const char* data, size_t size) {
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

bool GuardedHttpServer::Room::keep(Connection& c, const char* data, size_t size) {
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
void GuardedHttpServer::Room::stream(Connection& c) {
  c.filled = c.bytes.size();
  growBody(c);
  c.bytes.resize(c.filled + size_t(c.bodyLeft));  // within what was reserved: never moves
  c.streamed = true;
  c.deadline = SteadyClock::now() + kStreamStall;
  _streaming.emplace(c.sock, &c);
  dispatch(c, true);
}

void GuardedHttpServer::Room::streamIn(Connection& c) {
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
void GuardedHttpServer::Room::endStream(Connection& c) {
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
void GuardedHttpServer::Room::growBody(Connection& c) {
  const size_t need = c.headEnd + size_t(c.heldForBody);
  if (need >= kPooled && !_spareBuffers.empty() && _spareBuffers.back().capacity() >= need) {
    _spareBuffers.back().assign(c.bytes);
    c.bytes.swap(_spareBuffers.back());
    _spareBuffers.pop_back();
  }
  c.bytes.reserve(need);
}

bool GuardedHttpServer::reserveBuffer(int64_t bytes) {
  if (bytes > _limits.bufferBytes) return false;
  if (_buffered.fetch_add(bytes) + bytes <= _limits.bufferBytes) return true;
  _buffered.fetch_sub(bytes);
  return false;
}

void GuardedHttpServer::releaseBuffer(int64_t bytes) { _buffered.fetch_sub(bytes); }

}  // namespace kavro::server
