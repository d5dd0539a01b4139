#include "guarded_connection.h"

#include <algorithm>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro::server {

namespace {

std::chrono::milliseconds toMillis(time_t sec, time_t usec) {
  return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

}  // namespace

GuardedHttpServer::GuardedHttpServer(ConnectionLimits limits, std::vector<std::string> trustedProxies,
                                     RouteTermsOf routeTerms, int workers, std::filesystem::path spillDir)
    : _limits(limits),
      _trustedProxies(std::move(trustedProxies)),
      _routeTerms(std::move(routeTerms)),
      _spillDir(std::move(spillDir)),
      _maxTransfers(std::max(1, workers - limits.reservedWorkers)) {
  // The library's default adds SO_REUSEPORT, with which a second service on the same
  // address starts without an error and takes part of the first one's connections.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Each connection is a descriptor, and the usual soft limit of 1,024 would refuse them
  // long before the cap does.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, rlim_t(_limits.maxConnections) * 2 + 256);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  new_task_queue = [this, workers] { return new Rooms(*this, workers, kRooms); };
}

void GuardedHttpServer::widenBacklog() {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  if (Rooms::tRooms) Rooms::tRooms->arrive(sock);
  else ::close(sock);
  return true;
}

void GuardedHttpServer::serve(Connection& c) {
  GuardedStream stream(c, _limits, _routeTerms, _transfers, _maxTransfers,
                       [this](int64_t bytes) { return reserveBuffer(bytes); },
                       toMillis(write_timeout_sec_, write_timeout_usec_));
  if (c.checking) stream.stopAtContinue();
  tCurrentStream = &stream;
  bool closed = false, ok = false;
  const bool last = c.served + 1 >= keep_alive_max_count_ || svr_sock_ == INVALID_SOCKET || c.peerClosed;
  try {
    // The library answers a list of ranges with every one of them, overlapping or not;
    // the routes that serve ranges read the Range header themselves.
    ok = process_request(stream, last, closed, [](httplib::Request& req) { req.ranges.clear(); });
  } catch (const ContinueAsked&) {
    c.continueNow = true;
  }
  stream.endRequest();
  tCurrentStream = nullptr;
  if (c.continueNow) return;
  ++c.served;
  // Asked to wait for a go-ahead and refused instead, a sender may send its body anyway.
  c.closeAfter = !ok || closed || last || stream.tripped() || c.checking;
  c.drain = stream.tripped() || c.checking;
}

}  // namespace kavro::server
