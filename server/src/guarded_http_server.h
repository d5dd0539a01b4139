#pragma once
// httplib's server with its per-connection loop replaced, so that what one client may cost
// is bounded before its request reaches a route: the size of its headers, and which
// request fields the library acts on by itself.

#include "http_util.h"
#include "server_options.h"

#include <atomic>
#include <condition_variable>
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
  bool process_and_close_socket(socket_t sock) override;
  // Counts the connection against its client address and network; false when the address
  // has too many and none of its connections is idle between requests to make room, or
  // its network has too many.
  bool admit(const std::string& address, const std::string& network);
  void release(const std::string& address, const std::string& network);
  // A connection that has served a request and waits for the next one is idle: at its
  // address's limit such a connection is closed to admit a new one, as clients keep a few
  // connections open that they are not using.
  void setIdle(const std::string& address, bool idle);
  bool reclaimed(const std::string& address);

  struct AddressUse {
    int open = 0;     // connections being served
    int idle = 0;     // of those, waiting for their next request
    int reclaim = 0;  // idle ones asked to close
  };

  ConnectionLimits _limits;
  std::vector<std::string> _trustedProxies;
  RouteTermsOf _routeTerms;
  std::atomic<int> _transfers{0};  // requests moving a part now
  int _maxTransfers;
  std::mutex _mutex;
  std::condition_variable _released;
  std::map<std::string, AddressUse> _open;  // by client address
  std::map<std::string, int> _networks;     // open connections by client network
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
