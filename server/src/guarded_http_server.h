#pragma once
// httplib's server with its per-connection loop replaced, so that what one client may cost
// is bounded before its request reaches a route: the size of its headers, and which
// request fields the library acts on by itself.

#include "http_util.h"

#include <cstddef>

namespace kavro::server {

struct ConnectionLimits {
  size_t maxHeaderBytes = 32 * 1024;  // request line and headers together
  size_t maxHeaderLines = 100;        // request line and headers together
};

class GuardedHttpServer : public httplib::Server {
 public:
  explicit GuardedHttpServer(ConnectionLimits limits) : _limits(limits) {}

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits _limits;
};

// True on a thread answering a request whose headers went over the limits; the error
// handler turns the library's 400 into a 431 with its sentence.
bool headerLimitExceeded();

}  // namespace kavro::server
