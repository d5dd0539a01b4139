#include "create_limits.h"

namespace kavro::server {

CreateLimits::CreateLimits(Database& db, int perCaller) : _db(db), _perCaller(perCaller) {}

bool CreateLimits::allow(const std::string& caller, const std::string& address, int64_t now) {
  struct Counted {
    std::string key;
    int64_t limit;
  };
  std::vector<Counted> counted{{"c " + caller, _perCaller}};
  if (!address.empty()) counted.push_back({"a " + address, 4 * int64_t(_perCaller)});
  prune(now);
  bool allowed = true;
  _db.transaction([&](SqlTransaction& tx) {
    allowed = true;
    for (const auto& c : counted) {
      auto rows = tx.query("SELECT window_start, count FROM create_counts WHERE key = $1", {c.key});
      if (!rows.empty() && now - rows[0].integer(0) < kWindowSeconds && rows[0].integer(1) >= c.limit) {
        allowed = false;
        return;
      }
    }
    // A window starts with the first create after the last one ended.
    for (const auto& c : counted)
      tx.execute(
          "INSERT INTO create_counts (key, window_start, count) VALUES ($1, $2, 1) ON CONFLICT (key) DO UPDATE SET "
          "count = CASE WHEN $2 - create_counts.window_start >= $3 THEN 1 ELSE create_counts.count + 1 END, "
          "window_start = CASE WHEN $2 - create_counts.window_start >= $3 THEN $2 "
          "ELSE create_counts.window_start END",
          {c.key, now, kWindowSeconds});
  });
  return allowed;
}

void CreateLimits::prune(int64_t now) {
  // At most once per second of this process's clock, in a transaction of its own so that
  // the counts' transactions stay small: counts of ended minutes count nothing.
  if (_lastPrune.exchange(now) == now) return;
  _db.transaction([&](SqlTransaction& tx) {
    tx.execute("DELETE FROM create_counts WHERE window_start <= $1", {now - kWindowSeconds});
  });
}

}  // namespace kavro::server
