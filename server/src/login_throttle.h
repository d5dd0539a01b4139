#pragma once
// The brake on password guessing. Failures are counted per client address, per (account,
// address) pair and, for real accounts, per account; past a few free failures each further
// attempt must wait a delay that doubles with every failure, up to a ceiling. The delay
// falls on whoever failed: the owner signing in from an address they signed in from before
// is slowed by none of an attacker's failures elsewhere, so nobody can lock them out.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>

namespace kavro::server {

class LoginThrottle {
 public:
  // freeFailures: failures an (account, address) pair has before it waits; an address has
  // four times as many (several people may share it), an account ten times as many from
  // addresses it was never signed in from. maxDelaySeconds: the longest wait.
  LoginThrottle(int freeFailures, int64_t maxDelaySeconds);

  // Seconds the attempt must still wait before it is heard; 0 when it may go ahead.
  // `knownAccount` is false for an address that is no account's.
  int64_t wait(const std::string& account, const std::string& address, bool knownAccount, int64_t now);
  void failed(const std::string& account, const std::string& address, bool knownAccount, int64_t now);
  // Clears the pair's failures and remembers the address as one of the account's usual places.
  void succeeded(const std::string& account, const std::string& address, int64_t now);

  // Failure records of addresses and pairs: at most kMaxRecords, and beyond them only pairs
  // of real accounts.
  size_t records() const { return _records.size(); }
  static constexpr size_t kMaxRecords = 10000;
  static constexpr size_t kUsualPlaces = 8;

 private:
  struct Record {
    int failures = 0;
    int64_t last = 0;   // the latest failure
    int64_t until = 0;  // attempts before this wait
  };
  void count(Record& record, int freeFailures, int64_t now) const;
  int64_t left(const std::map<std::string, Record>& records, const std::string& key, int64_t now) const;
  bool usual(const std::string& account, const std::string& address) const;
  void prune(int64_t now);

  int _free;
  int64_t _maxDelay;
  int64_t _forgetAfter;  // a record this long without a failure, and without a wait, is dropped
  std::map<std::string, Record> _records;   // "a <address>" and "p <account> <address>"
  std::map<std::string, Record> _accounts;  // failures from unusual places, by account
  std::map<std::string, std::deque<std::string>> _usual;  // recent sign-in addresses, newest last
  int64_t _lastPrune = 0;
};

}  // namespace kavro::server
