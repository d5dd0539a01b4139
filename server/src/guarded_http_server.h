#pragma once
// httplib's server with its per-connection loop replaced, so that what one client may cost
// is bounded before its request reaches a route: the size of its headers, and which
// request fields the library acts on by itself.

#include "http_util.h"
#include "server_options.h"

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kavro::server {

class GuardedHttpServer : public httplib::Server {
 public:
  // Connections from `trustedProxies` are not counted per address: every client behind the
  // proxy shares its address, and the proxy limits them itself.
  GuardedHttpServer(ConnectionLimits limits, std::vector<std::string> trustedProxies)
      : _limits(limits), _trustedProxies(std::move(trustedProxies)) {}
  // The library listens with a backlog of 5, so a burst of connections (or an attack)
  // makes everyone else's connect wait for SYN retries; call after binding.
  void widenBacklog();

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Counts the connection against its client address; false when the address has too many
  // and none of its connections is idle between requests to make room.
  bool admit(const std::string& address);
  void release(const std::string& address);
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
  std::mutex _mutex;
  std::condition_variable _released;
  std::map<std::string, AddressUse> _open;  // by client address
};

// True on a thread answering a request whose headers went over the limits; the error
// handler turns the library's 400 into a 431 with its sentence.
bool headerLimitExceeded();
// Of those, one whose Range header was longer than a single range needs: answered 416.
bool rangeHeaderTooLong();

}  // namespace kavro::server
