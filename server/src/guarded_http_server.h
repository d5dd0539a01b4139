#pragma once
// httplib's server with its per-connection loop replaced, so that what one client may cost
// is bounded before its request reaches a route: one thread reads and writes every
// connection with epoll, a request's headers and its whole body included, and only a
// complete request takes a worker, whose answer goes back to that thread to be written at
// the reader's pace. The size of headers and bodies, the pace of both directions, and which
// request fields the library acts on by itself are bounded.

#include "http_util.h"
#include "server_options.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavro::server {

// What the service takes of a request, by its method and target (path and query).
struct RouteTerms {
  size_t maxBody = 0;     // the most body bytes it may bring
  bool transfer = false;  // moves a part's bytes, which may take minutes at a client's pace
};
using RouteTermsOf = std::function<RouteTerms(std::string_view method, std::string_view target)>;

class GuardedHttpServer : public httplib::Server {
 public:
  // Connections from `trustedProxies` are not counted per address: every client behind the
  // proxy shares its address, and the proxy limits them itself.
  // `workers` is the size of the request pool, of which transfers leave
  // `limits.reservedWorkers` free. Bodies that do not fit in memory's share wait in
  // unnamed files in `spillDir`.
  GuardedHttpServer(ConnectionLimits limits, std::vector<std::string> trustedProxies, RouteTermsOf routeTerms,
                    int workers, std::filesystem::path spillDir);
  // The library listens with a backlog of 5, so a burst of connections (or an attack)
  // makes everyone else's connect wait for SYN retries; call after binding.
  void widenBacklog();

  // A client's connection as the room holds it: what has come of its request, and what is
  // left to write of its answer.
  struct Connection;

 private:
  class Room;
  class Rooms;
  static constexpr int kRooms = 4;  // threads reading and writing connections
  enum class Admission { admitted, addressFull, serviceFull };
  bool process_and_close_socket(socket_t sock) override;
  // Answers the connection's request, whose bytes have all come, on a worker, and hands the
  // connection back to the room to write the answer.
  void serve(Connection& c);
  // Counts the connection against the service, its client address and network.
  Admission admit(const std::string& address, const std::string& network);
  bool addressFull(const std::string& address);
  void release(const std::string& address, const std::string& network);
  // A connection moving a part holds one of the connections transfers may have.
  bool takeTransferConnection();
  void releaseTransferConnection();
  // Bytes held in memory for bodies and answers, within `limits.bufferBytes`.
  bool reserveBuffer(int64_t bytes);
  void releaseBuffer(int64_t bytes);

  ConnectionLimits _limits;
  std::vector<std::string> _trustedProxies;
  RouteTermsOf _routeTerms;
  std::filesystem::path _spillDir;
  std::atomic<int> _transfers{0};  // requests moving a part on a worker now
  int _maxTransfers;
  std::atomic<int64_t> _buffered{0};
  std::mutex _mutex;
  int _connections = 0;                  // open, all together
  int _transferConnections = 0;          // of them, those moving a part
  std::map<std::string, int> _open;      // open connections by client address
  std::map<std::string, int> _networks;  // and by client network
};

// Why the request being answered on this thread was cut off before the library read it
// whole; the error handler turns the library's 400 into the answer with its sentence.
enum class RequestRefusal {
  none,
  headersTooLarge,  // 431
  rangeList,        // a Range header longer than one range needs: 416
  encodedBody,      // any Content-Encoding: 415
  bodyTooLarge,     // more than the route takes, said or sent: 413
  transfersBusy,    // every worker transfers may take is moving a part: 503
};
RequestRefusal requestRefusal();

// In a route that takes a body of `length` bytes (its Content-Length, which the connection
// has framed): hands it to `sink` in the spans the connection holds it in, where `reader`
// would copy it out 4 KiB at a time. false when the body ends short or `sink` refuses.
bool readBody(const httplib::ContentReader& reader, size_t length,
              const std::function<bool(const char*, size_t)>& sink);

// From the content provider of an answer whose body is bytes of a file: hands `length`
// bytes of `file` from `offset` to the connection, which sends them from the file as the
// reader takes them, so no worker and no memory holds them meanwhile. false when the
// reader is gone.
bool sendFromFile(httplib::DataSink& sink, std::shared_ptr<int> file, int64_t offset, size_t length);

}  // namespace kavro::server
