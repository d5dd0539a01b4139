/*
 * Turns the textual address of a request into one canonical spelling, so that comparisons and
 * per-client counters do not depend on how it was written. clientAddress picks the peer or the
 * proxy's entry, isListedAddress compares canonical forms, and addressKey and networkKey widen an
 * address to the block that limits count under. The functions share no state and can be called in
 * any order.
 */
#include "client_address.h"

#include "http_util.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace kavro::server {

namespace {

// The canonical text of an address, IPv4-mapped IPv6 shown as IPv4; empty when it is none.
std::string canonical(const std::string& address) {
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return ::inet_ntop(AF_INET, &v4, text, sizeof text);
  std::string bare = address;
  // IPv6 addresses may come in square brackets, which inet_pton does not take.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // A mapped address carries its IPv4 part in the last 4 of its 16 bytes, at offsets 12 to 15.
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return ::inet_ntop(AF_INET, &v4, text, sizeof text);
  }
  return ::inet_ntop(AF_INET6, &v6, text, sizeof text);
}

}  // namespace

bool isListedAddress(const std::string& address, const std::vector<std::string>& list) {
  if (list.empty()) return false;
  std::string mine = canonical(address);
  // Without this, text that is no address would equal an unparsable list entry, since both come
  // out empty.
  if (mine.empty()) return false;
  return std::any_of(list.begin(), list.end(), [&](const std::string& a) { return canonical(a) == mine; });
}

std::string clientAddress(const httplib::Request& req, const std::vector<std::string>& trustedProxies) {
  std::string peer = canonical(req.remote_addr);
  if (peer.empty()) peer = req.remote_addr;
  if (!isListedAddress(peer, trustedProxies) || !req.has_header("X-Forwarded-For")) return peer;
  // The proxy appends the address it was connected from; what comes before it is what the
  // client claimed and proves nothing.
  std::string forwarded = req.get_header_value("X-Forwarded-For");
  auto comma = forwarded.rfind(',');
  // With "a, b, c" only c is looked at; a header without a comma is taken whole. If that entry is
  // no address, the peer stands in for it.
  std::string last = canonical(trimmed(comma == std::string::npos ? forwarded : forwarded.substr(comma + 1)));
  return last.empty() ? peer : last;
}

std::string addressKey(const std::string& address) {
  in6_addr v6{};
  if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  // Clears the lower 64 bits, so all hosts of one /64 get the same key. IPv4 text has no colon and
  // was returned unchanged above.
  std::memset(v6.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  return std::string(::inet_ntop(AF_INET6, &v6, text, sizeof text)) + "/64";
}

std::string canonicalAddress(const std::string& address) {
  std::string text = canonical(address);
  return text.empty() ? address : text;
}

std::string networkKey(const std::string& address) {
  // Made canonical first, so a mapped IPv4 address gets its own /24 and not the one /64 that all
  // mapped addresses share.
  const std::string text = canonicalAddress(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    reinterpret_cast<unsigned char*>(&v4.s_addr)[3] = 0;
    char text[INET_ADDRSTRLEN] = {};
    return std::string(::inet_ntop(AF_INET, &v4, text, sizeof text)) + "/24";
  }
  return addressKey(text);
}

}  // namespace kavro::server
