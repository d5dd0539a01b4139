#pragma once
// The two plans the service knows and their limits.

#include <cstdint>
#include <string>

namespace kavro::server {

struct Plan {
  std::string name;
  int64_t maxBytes;    // largest file (plaintext) per transfer
  int64_t ttlSeconds;  // how long a link lives
  int maxActive;       // live transfers at once; 0: no limit

  static const Plan& free() {
    static const Plan plan{"free", 2LL << 30, 7 * 86400, 3};
    return plan;
  }
  static const Plan& plus() {
    static const Plan plan{"plus", 50LL << 30, 30 * 86400, 0};
    return plan;
  }
  // nullptr for an unknown name.
  static const Plan* byName(const std::string& name) {
    if (name == "free") return &free();
    if (name == "plus") return &plus();
    return nullptr;
  }
};

}  // namespace kavro::server
