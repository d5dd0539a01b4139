#pragma once
// Who a request comes from, for the limits kept per client: the connection's peer, or
// behind a reverse proxy the address the proxy says it served, believed only from a proxy
// the operator named.

#include <string>
#include <vector>

namespace httplib {
struct Request;
}

namespace kavro::server {

// The last X-Forwarded-For entry when the peer is one of `trustedProxies`, otherwise the
// peer itself. Nobody else's X-Forwarded-For is read: anyone can send one.
std::string clientAddress(const httplib::Request& req, const std::vector<std::string>& trustedProxies);

// The key limits count an address under: an IPv6 address by its /64, which one subscriber
// usually holds whole, so walking through it buys no fresh budget.
std::string addressKey(const std::string& address);

// The canonical text of an address, an IPv4-mapped IPv6 one as IPv4; `address` itself when
// it is none.
std::string canonicalAddress(const std::string& address);

// The network `address` belongs to for the connection budgets: an IPv4 address's /24, an
// IPv6 address's /64.
std::string networkKey(const std::string& address);

// true when `address` names the same host as one of `list` (IPv4-mapped IPv6 included).
bool isListedAddress(const std::string& address, const std::vector<std::string>& list);

}  // namespace kavro::server
