#pragma once
// httplib's server with its per-connection loop replaced, so that what one client may cost
// is bounded before its request reaches a route: a connection waits for its request in a
// room that one thread reads with epoll, and only a complete request takes a worker; the
// size of its headers and body, its pace, and which request fields the library acts on by
// itself are bounded.

#include "http_util.h"
#include "server_options.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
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
  // `limits.reservedWorkers` free.
  GuardedHttpServer(ConnectionLimits limits, std::vector<std::string> trustedProxies, RouteTermsOf routeTerms,
                    int workers);
  // The library listens with a backlog of 5, so a burst of connections (or an attack)
  // makes everyone else's connect wait for SYN retries; call after binding.
  void widenBacklog();

 private:
  struct Waiting;
  class WaitingRoom;
  bool process_and_close_socket(socket_t sock) override;
  // Answers the connection's request, and any sent behind it, on a worker; then hands it
  // back to the room to wait for the next one, or closes it.
  void serve(Waiting w, WaitingRoom& room);
  void closeConnection(const Waiting& w);
  // Counts the connection against its client address and network; false when either has
  // as many as it may.
  bool admit(const std::string& address, const std::string& network);
  bool addressFull(const std::string& address);
  void release(const std::string& address, const std::string& network);

  ConnectionLimits _limits;
  std::vector<std::string> _trustedProxies;
  RouteTermsOf _routeTerms;
  std::atomic<int> _transfers{0};  // requests moving a part now
  int _maxTransfers;
  std::mutex _mutex;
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

}  // namespace kavro::server
