#pragma once
// The brake on password guessing. Failures are counted per client address, per (account,
// address) pair and, for real accounts, per account; past a few free failures each further
// attempt must wait a delay that doubles with every failure, up to a ceiling. The delay
// falls on whoever failed: the owner signing in from an address they signed in from before
// is slowed by none of an attacker's failures elsewhere, so nobody can lock them out.
// The records are in the database, inside the caller's transaction, so every service
// process sharing it counts the same failures.

#include "database.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace kavro::server {

class LoginThrottle {
 public:
  // freeFailures: failures an (account, address) pair has before it waits; an address has
  // four times as many (several people may share it), an account ten times as many from
  // addresses it was never signed in from. maxDelaySeconds: the longest wait.
  LoginThrottle(int freeFailures, int64_t maxDelaySeconds);

  // Seconds the attempt must still wait before it is heard; 0 when it may go ahead.
  // `knownAccount` is false for an address that is no account's.
  int64_t wait(SqlTransaction& tx, const std::string& account, const std::string& address, bool knownAccount,
               int64_t now) const;
  void failed(SqlTransaction& tx, const std::string& account, const std::string& address, bool knownAccount,
              int64_t now);
  // Clears the pair's failures and remembers the address as one of the account's usual places.
  void succeeded(SqlTransaction& tx, const std::string& account, const std::string& address, int64_t now) const;

  // Failure records of addresses and pairs: at most kMaxRecords, and beyond them only pairs
  // of real accounts.
  static size_t records(SqlTransaction& tx);
  static constexpr size_t kMaxRecords = 10000;
  static constexpr size_t kUsualPlaces = 8;

 private:
  // login_failures: "a <address>" and "p <account> <address>"; login_account_failures:
  // failures from unusual places, by account; login_places: recent sign-in addresses.
  struct Record {
    bool stored = false;
    int64_t failures = 0;
    int64_t last = 0;   // the latest failure
    int64_t until = 0;  // attempts before this wait
  };
  static Record load(SqlTransaction& tx, const char* table, const char* column, const std::string& key);
  static void save(SqlTransaction& tx, const char* table, const char* column, const std::string& key,
                   const Record& record);
  void count(Record& record, int freeFailures, int64_t now) const;
  static bool usual(SqlTransaction& tx, const std::string& account, const std::string& address);
  void prune(SqlTransaction& tx, int64_t now);

  int _free;
  int64_t _maxDelay;
  int64_t _forgetAfter;  // a record this long without a failure, and without a wait, is dropped
  std::atomic<int64_t> _lastPrune = 0;  // this process's; any process's prune serves all
};

}  // namespace kavro::server
