#pragma once
// What the pieces of GuardedHttpServer share: a connection as its room holds it, the stream
// the library parses a request from, and the rooms that read and write connections.

#include "guarded_http_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace kavro::server {

using SteadyClock = std::chrono::steady_clock;

// Waits for `events` on the socket for at most `wait`; false on time-out or error.
bool waitFor(socket_t sock, short events, std::chrono::milliseconds wait);

void addressOf(const sockaddr_storage& addr, std::string& ip, int& port);

bool startsWithNoCase(std::string_view text, std::string_view prefix);

// Where a request's headers end in `bytes`: the offset past the blank line, or npos.
size_t headersEnd(std::string_view bytes);

// What the room needs of a request's headers to know how much body follows and whose it is.
struct RequestHead {
  std::string method, target;
  int64_t contentLength = -1;  // -1: none; INT64_MAX: not a number the parser takes
  bool chunked = false, encoded = false, expectsContinue = false;
  size_t expectLine = std::string::npos, expectLineEnd = 0;  // the Expect line in the bytes
};

RequestHead readHead(std::string_view head);

// Finds where a chunked body ends as its bytes arrive, so the room knows when it has all
// of it. What is not well formed ends it early; the parser then refuses the request.
class ChunkedEnd {
 public:
  // The offset in [data, data + size) just past the body's end, or npos.
  size_t feed(const char* data, size_t size);

 private:
  enum class State { size, extension, data, dataEnd, trailer, trailerLine };
  State _state = State::size;
  uint64_t _left = 0;
};

// An unnamed file in `dir` that is gone once closed; -1 when none can be made.
int unnamedFile(const std::filesystem::path& dir);

// Thrown where the library, asked "Expect: 100-continue", would send its 100 Continue and
// read the body: the room sends it and reads the body instead.
struct ContinueAsked {};

// Stands for bytes of a file in a write to the stream: sendFromFile() names the file.
inline constexpr char kFileBytes[1] = {};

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
                std::chrono::milliseconds writeTimeout);
  ~GuardedStream() override { endRequest(); }

  void endRequest();
  RequestRefusal refusal() const { return _refusal; }
  bool chunked() const { return _chunked; }
  bool tripped() const { return _refusal != RequestRefusal::none; }
  // When it asks "Expect: 100-continue" before its body: stop where the library would read it.
  void stopAtContinue() { _stopAtContinue = true; }

  bool is_readable() const override { return true; }  // every byte there is has come
  bool is_writable() const override { return !_direct || waitFor(_c.sock, POLLOUT, writeWait()); }

  ssize_t read(char* ptr, size_t size) override;
  // The body's next bytes where they are held, as read() would copy them out: the span
  // (empty at the body's end) stays valid until the next read.
  std::string_view readSpan(size_t most);
  ssize_t write(const char* ptr, size_t size) override;
  void nameFile(std::shared_ptr<int> file, int64_t offset);
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return _c.sock; }

 private:
  bool fill();
  bool hold(size_t size);
  bool flushNow();
  std::chrono::milliseconds writeWait() const;
  size_t countHeaderBytes(size_t n);
  void endLine();
  void endHeaders();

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

// The stream of the request being answered on this thread.
extern thread_local GuardedStream* tCurrentStream;

// The methods the library reads a body of when the request does not say its length.
bool expectsBody(std::string_view method);

// A 503 that closes the connection, with `message` as its sentence.
std::string refusalAnswer(std::string_view message);

// Connections no worker holds: waiting for their request's headers and body, or for their
// next request, or taking their answer. One thread reads and writes them all with epoll, so
// a client that trickles its request or reads its answer slowly costs a socket and its
// bytes, never a worker.
class GuardedHttpServer::Room {
 public:
  Room(GuardedHttpServer& server, httplib::ThreadPool& pool);
  ~Room();
  void stop();
  void closeReturned();
  void arrive(socket_t sock, bool retried = false);
  void joinRing(Room* next, size_t rooms);
  struct Eviction {
    std::string address;  // of the connection to close; empty: any address's
    socket_t sock;        // the connection waiting for the room
    Room* origin;
    size_t hops;          // rooms left to ask
  };
  void evict(Eviction e);
  void back(std::unique_ptr<Connection> c);

 private:
  using Phase = Connection::Phase;

  void wake();
  void run();
  void watch(Connection& c, uint32_t events);
  void close(std::unique_ptr<Connection> c);
  void drop(socket_t sock);

  // Counting connections against their budgets, and making room at a limit.
  void admit(socket_t sock, bool retried);
  bool dropIdle(const std::string& address);
  void evictFor(Eviction e);

  void readable(Connection& c);
  void headersArrived(Connection& c);

  // Bodies: held in memory within the buffer budget, or in a spill file.
  void startBody(Connection& c, std::string arrived);
  void bodyArrived(Connection& c, const char* data, size_t size);
  bool keep(Connection& c, const char* data, size_t size);
  void stream(Connection& c);
  void streamIn(Connection& c);
  void endStream(Connection& c);
  void growBody(Connection& c);

  void dispatch(Connection& c, bool streaming = false);
  void resume(std::unique_ptr<Connection> owned);
  void write(Connection& c);
  // Sends a ready answer (a refusal) at once and closes the connection after it.
  void refuseNow(Connection& c, const std::string& answer);
  void answered(Connection& c);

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

}  // namespace kavro::server
