/*
 * Turns failed sign-ins into waiting times and keeps the records behind them in SQL tables. wait()
 * only reads: it takes the longest delay still running for an attempt. failed() loads each record
 * that applies, raises it through count() and saves it, pruning stale rows first when the table is
 * full or a prune is due. succeeded() clears the pair's record and marks the address as usual,
 * which exempts it from the account-wide delay. Apart from the time of the last prune, what
 * changes lives in the database, so the steps of a call belong in one transaction.
 */
#include "login_throttle.h"

#include <algorithm>

namespace kavro::server {

namespace {
// The prefixes "a " and "p " keep the two kinds of key apart in the one key column they share.
std::string addressKey(const std::string& address) { return "a " + address; }
std::string pairKey(const std::string& account, const std::string& address) { return "p " + account + " " + address; }
}  // namespace

// _forgetAfter is computed from the clamped _maxDelay, so that member must stay declared before
// it. A ceiling of 1800 seconds gives 7200; one of 60 gives the minimum of 3600.
LoginThrottle::LoginThrottle(int freeFailures, int64_t maxDelaySeconds)
    : _free(std::max(1, freeFailures)),
      _maxDelay(std::max<int64_t>(1, maxDelaySeconds)),
      _forgetAfter(std::max<int64_t>(3600, 4 * _maxDelay)) {}

// `table` and `column` are always one of the constants below, never outside input.
LoginThrottle::Record LoginThrottle::load(SqlTransaction& tx, const char* table, const char* column,
                                          const std::string& key) {
  // SQL parameters can stand for values but not for table or column names, so the names are joined
  // into the text and only the key is bound.
  auto rows = tx.query(std::string("SELECT failures, last, until FROM ") + table + " WHERE " + column + " = $1", {key});
  // A missing row reads as zero failures and no wait, with stored false so that failed() can tell
  // it from a real one.
  if (rows.empty()) return {};
  return Record{true, rows[0].integer(0), rows[0].integer(1), rows[0].integer(2)};
}

void LoginThrottle::save(SqlTransaction& tx, const char* table, const char* column, const std::string& key,
                         const Record& r) {
  // Writes the whole record over the old one, not an increment, so it relies on the load() before
  // it in the same transaction.
  tx.execute(std::string("INSERT INTO ") + table + " (" + column + ", failures, last, until) VALUES ($1, $2, $3, $4) " +
                 "ON CONFLICT (" + column + ") DO UPDATE SET failures = excluded.failures, last = excluded.last, " +
                 "until = excluded.until",
             {key, r.failures, r.last, r.until});
}

bool LoginThrottle::usual(SqlTransaction& tx, const std::string& account, const std::string& address) {
  return !tx.query("SELECT 1 FROM login_places WHERE account = $1 AND address = $2", {account, address}).empty();
}

size_t LoginThrottle::records(SqlTransaction& tx) {
  return size_t(tx.query("SELECT COUNT(*) FROM login_failures").at(0).integer(0));
}

int64_t LoginThrottle::wait(SqlTransaction& tx, const std::string& account, const std::string& address,
                            bool knownAccount, int64_t now) const {
  auto left = [&](const Record& r) { return std::max<int64_t>(0, r.until - now); };
  // The delays run side by side, so the longest one counts, not their sum.
  int64_t wait = std::max(left(load(tx, "login_failures", "key", addressKey(address))),
                          left(load(tx, "login_failures", "key", pairKey(account, address))));
  if (knownAccount && !usual(tx, account, address))
    wait = std::max(wait, left(load(tx, "login_account_failures", "account", account)));
  return wait;
}

void LoginThrottle::count(Record& record, int freeFailures, int64_t now) const {
  ++record.failures;
  record.last = now;
  int64_t over = record.failures - freeFailures;
  // With 5 free failures the 6th waits 1 second, the 7th 2 and the 8th 4, until _maxDelay caps it.
  // Stopping the shift at 30 keeps a long run of failures from overflowing.
  if (over > 0) record.until = now + std::min<int64_t>(_maxDelay, int64_t(1) << std::min<int64_t>(over - 1, 30));
}

void LoginThrottle::failed(SqlTransaction& tx, const std::string& account, const std::string& address,
                           bool knownAccount, int64_t now) {
  size_t stored = records(tx);
  if (stored >= kMaxRecords || now - _lastPrune >= _forgetAfter) {
    prune(tx, now);
    // Pruning may have freed room, so the earlier count no longer holds.
    stored = records(tx);
  }
  // A flood from more addresses than the records hold goes uncounted per address. A real
  // account's pairs are kept regardless: new ones from unusual places come only as fast as
  // the account's own count lets them.
  struct Counted {
    std::string key;
    int freeFailures;
    bool keep;
  };
  for (const Counted& c : {Counted{addressKey(address), 4 * _free, false},
                           Counted{pairKey(account, address), _free, knownAccount}}) {
    Record r = load(tx, "login_failures", "key", c.key);
    // A full table turns away new keys only; keys already stored go on counting.
    if (!r.stored && stored >= kMaxRecords && !c.keep) continue;
    // Keeps the total right for the second key: with 9999 rows stored, a new address takes the
    // last place and a new pair of an unknown account is then skipped.
    if (!r.stored) ++stored;
    count(r, c.freeFailures, now);
    save(tx, "login_failures", "key", c.key, r);
  }
  if (knownAccount && !usual(tx, account, address)) {
    Record r = load(tx, "login_account_failures", "account", account);
    count(r, 10 * _free, now);
    save(tx, "login_account_failures", "account", account, r);
  }
}

void LoginThrottle::succeeded(SqlTransaction& tx, const std::string& account, const std::string& address,
                              int64_t) const {
  // Only this pair is forgiven; failures counted for the address or for the whole account remain.
  tx.execute("DELETE FROM login_failures WHERE key = $1", {pairKey(account, address)});
  // One above the account's highest number makes this sign-in the newest, without relying on the
  // clock.
  int64_t seq = tx.query("SELECT COALESCE(MAX(seq), 0) + 1 FROM login_places WHERE account = $1", {account})
                    .at(0)
                    .integer(0);
  tx.execute(
      "INSERT INTO login_places (account, address, seq) VALUES ($1, $2, $3) "
      "ON CONFLICT (account, address) DO UPDATE SET seq = excluded.seq",
      {account, address, seq});
  // The latest kUsualPlaces stay.
  auto rows = tx.query("SELECT address FROM login_places WHERE account = $1 ORDER BY seq DESC", {account});
  // Rows come newest first, so those from index kUsualPlaces on are the oldest.
  for (size_t i = kUsualPlaces; i < rows.size(); ++i)
    tx.execute("DELETE FROM login_places WHERE account = $1 AND address = $2", {account, rows[i].text(0)});
}

void LoginThrottle::prune(SqlTransaction& tx, int64_t now) {
  // At most once per second of the clock: a full scan per refused login would let a flood
  // cost a scan each.
  if (_lastPrune.exchange(now) == now) return;
  for (const char* table : {"login_failures", "login_account_failures"})
    tx.execute(std::string("DELETE FROM ") + table + " WHERE until <= $1 AND last <= $2", {now, now - _forgetAfter});
}

}  // namespace kavro::server
