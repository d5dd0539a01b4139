#pragma once
// httplib's server with its per-connection loop replaced, so that what one client may cost
// is bounded before its request reaches a route: the size of its headers, and which
// request fields the library acts on by itself.

#include "http_util.h"
#include "server_options.h"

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
  // Counts the connection against its client address; false when the address has too many.
  bool admit(const std::string& address);
  void release(const std::string& address);

  ConnectionLimits _limits;
  std::vector<std::string> _trustedProxies;
  std::mutex _mutex;
  std::map<std::string, int> _open;  // connections being served, by client address
};

// True on a thread answering a request whose headers went over the limits; the error
// handler turns the library's 400 into a 431 with its sentence.
bool headerLimitExceeded();

}  // namespace kavro::server
