#pragma once
// How many transfers a caller (and, without an account, its client address) may create a
// minute. The counts are rows of the database, read and raised in one transaction, so every
// service process sharing it counts the same creates: N processes allow what one allows.
// A count lives in its own short transaction before the create, not in the create's: a
// refused caller then costs no call to the part store, which the create makes first.

#include "database.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kavro::server {

class CreateLimits {
 public:
  // perCaller: creates per caller and minute; an address may make four times as many
  // (several people may share one).
  CreateLimits(Database& db, int perCaller);

  // Counts one create against the caller and, when not empty, the address; false (and
  // nothing counted) when either has used up its minute.
  bool allow(const std::string& caller, const std::string& address, int64_t now);

  static constexpr int64_t kWindowSeconds = 60;

 private:
  void prune(int64_t now);

  Database& _db;
  int _perCaller;
  std::atomic<int64_t> _lastPrune = 0;  // this process's; any process's prune serves all
};

}  // namespace kavro::server
