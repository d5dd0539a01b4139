#pragma once
// httplib's server with its per-connection loop replaced, so that what one client may cost
// is bounded before its request reaches a route, starting with which request fields the
// library acts on by itself.

#include "http_util.h"

#include <cstddef>

namespace kavro::server {

class GuardedHttpServer : public httplib::Server {
 public:
  GuardedHttpServer() = default;

 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace kavro::server
