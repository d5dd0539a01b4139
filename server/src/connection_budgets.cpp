#include "guarded_connection.h"

#include "client_address.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace kavro::server {

// Counts a new connection against the service, its address and its network. At a limit,
// one connection that waits between requests is closed to make room (of the same
// address, or any at the service's), as clients keep a few open that they are not using.
void GuardedHttpServer::Room::admit(socket_t sock, bool retried) {
  auto c = std::make_unique<Connection>();
  c->sock = sock;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  int port = 0;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) addressOf(peer, c->address, port);
  // A trusted proxy's connections are not counted (empty key): it limits its clients.
  c->address = isListedAddress(c->address, _server._trustedProxies) ? std::string() : canonicalAddress(c->address);
  c->network = c->address.empty() ? std::string() : networkKey(c->address);
  auto admission = _server.admit(c->address, c->network);
  if (admission != Admission::admitted) {
    const std::string whose = admission == Admission::addressFull ? c->address : std::string();
    if (dropIdle(whose)) {
      admission = _server.admit(c->address, c->network);
    } else if (!retried && _nextRoom != this) {
      // None here: the other rooms look, and the connection comes back to try again.
      return _nextRoom->evict({whose, sock, this, _roomCount - 1});
    }
  }
  if (admission != Admission::admitted) {
    // Refused before reading anything, so one address or network cannot hold the service.
    static const std::string busy =
        refusalAnswer("Too many connections from your address or network; try again shortly.");
    static const std::string full = refusalAnswer("The service has as many connections open as it takes; try again shortly.");
    const std::string& answer = admission == Admission::addressFull ? busy : full;
    ::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return;
  }
  c->deadline = SteadyClock::now() + std::chrono::seconds(_server._limits.headerSeconds);
  // Never blocks the room, nor a worker; file bytes go out with sendfile, which has no
  // flag for that.
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  watch(*c, EPOLLIN);
  const socket_t fd = c->sock;
  _connections.emplace(fd, std::move(c));
}

// Closes one connection waiting between requests, of `address` (or any when empty).
bool GuardedHttpServer::Room::dropIdle(const std::string& address) {
  for (auto& [fd, other] : _connections) {
    if (other->phase == Phase::idle && (address.empty() || other->address == address)) {
      drop(fd);
      return true;
    }
  }
  return false;
}

void GuardedHttpServer::Room::evictFor(Eviction e) {
  if (!dropIdle(e.address) && e.hops > 1 && _nextRoom != e.origin) {
    --e.hops;
    return _nextRoom->evict(std::move(e));
  }
  e.origin->arrive(e.sock, true);
}

bool GuardedHttpServer::addressFull(const std::string& address) {
  if (_limits.maxConnectionsPerAddress <= 0 || address.empty()) return false;
  std::lock_guard lock(_mutex);
  auto it = _open.find(address);
  return it != _open.end() && it->second >= _limits.maxConnectionsPerAddress;
}

GuardedHttpServer::Admission GuardedHttpServer::admit(const std::string& address, const std::string& network) {
  std::lock_guard lock(_mutex);
  if (_limits.maxConnections > 0 && _connections >= _limits.maxConnections) return Admission::serviceFull;
  if (_limits.maxConnectionsPerAddress > 0 && !address.empty()) {
    int& open = _open[address];
    int& inNetwork = _networks[network];
    const int networkLimit = _limits.maxConnectionsPerNetwork;
    if (open >= _limits.maxConnectionsPerAddress || (networkLimit > 0 && inNetwork >= networkLimit)) {
      if (open == 0) _open.erase(address);
      if (inNetwork == 0) _networks.erase(network);
      return Admission::addressFull;
    }
    ++open;
    ++inNetwork;
  }
  ++_connections;
  return Admission::admitted;
}

void GuardedHttpServer::release(const std::string& address, const std::string& network) {
  std::lock_guard lock(_mutex);
  --_connections;
  if (_limits.maxConnectionsPerAddress <= 0 || address.empty()) return;
  if (auto it = _open.find(address); it != _open.end() && --it->second <= 0) _open.erase(it);
  if (auto it = _networks.find(network); it != _networks.end() && --it->second <= 0) _networks.erase(it);
}

bool GuardedHttpServer::takeTransferConnection() {
  std::lock_guard lock(_mutex);
  if (_limits.maxConnections > 0 && _transferConnections >= _limits.maxConnections - _limits.reservedConnections)
    return false;
  ++_transferConnections;
  return true;
}

void GuardedHttpServer::releaseTransferConnection() {
  std::lock_guard lock(_mutex);
  --_transferConnections;
}

}  // namespace kavro::server
