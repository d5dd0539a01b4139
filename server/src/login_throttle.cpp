#include "login_throttle.h"

#include <algorithm>

namespace kavro::server {

namespace {
std::string addressKey(const std::string& address) { return "a " + address; }
std::string pairKey(const std::string& account, const std::string& address) { return "p " + account + " " + address; }
}  // namespace

LoginThrottle::LoginThrottle(int freeFailures, int64_t maxDelaySeconds)
    : _free(std::max(1, freeFailures)),
      _maxDelay(std::max<int64_t>(1, maxDelaySeconds)),
      _forgetAfter(std::max<int64_t>(3600, 4 * _maxDelay)) {}

int64_t LoginThrottle::left(const std::map<std::string, Record>& records, const std::string& key,
                            int64_t now) const {
  auto it = records.find(key);
  return it == records.end() ? 0 : std::max<int64_t>(0, it->second.until - now);
}

bool LoginThrottle::usual(const std::string& account, const std::string& address) const {
  auto it = _usual.find(account);
  return it != _usual.end() && std::find(it->second.begin(), it->second.end(), address) != it->second.end();
}

int64_t LoginThrottle::wait(const std::string& account, const std::string& address, bool knownAccount,
                            int64_t now) {
  int64_t wait = std::max(left(_records, addressKey(address), now), left(_records, pairKey(account, address), now));
  if (knownAccount && !usual(account, address)) wait = std::max(wait, left(_accounts, account, now));
  return wait;
}

void LoginThrottle::count(Record& record, int freeFailures, int64_t now) const {
  ++record.failures;
  record.last = now;
  int over = record.failures - freeFailures;
  if (over > 0) record.until = now + std::min<int64_t>(_maxDelay, int64_t(1) << std::min(over - 1, 30));
}

void LoginThrottle::failed(const std::string& account, const std::string& address, bool knownAccount,
                           int64_t now) {
  if (_records.size() >= kMaxRecords || now - _lastPrune >= _forgetAfter) prune(now);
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
    auto it = _records.find(c.key);
    if (it == _records.end()) {
      if (_records.size() >= kMaxRecords && !c.keep) continue;
      it = _records.emplace(c.key, Record{}).first;
    }
    count(it->second, c.freeFailures, now);
  }
  if (knownAccount && !usual(account, address)) count(_accounts[account], 10 * _free, now);
}

void LoginThrottle::succeeded(const std::string& account, const std::string& address, int64_t) {
  _records.erase(pairKey(account, address));
  auto& places = _usual[account];
  places.erase(std::remove(places.begin(), places.end(), address), places.end());
  places.push_back(address);
  if (places.size() > kUsualPlaces) places.pop_front();
}

void LoginThrottle::prune(int64_t now) {
  // At most once per second of the clock: a full scan per refused login would let a flood
  // cost a scan each.
  if (now == _lastPrune) return;
  _lastPrune = now;
  auto stale = [&](const auto& entry) {
    return entry.second.until <= now && now - entry.second.last >= _forgetAfter;
  };
  std::erase_if(_records, stale);
  std::erase_if(_accounts, stale);
}

}  // namespace kavro::server
