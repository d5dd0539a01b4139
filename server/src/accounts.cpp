#include "accounts.h"

#include "codec.h"
#include "disk.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <set>
#include <stdexcept>

namespace kavro::server {

std::string normalizedEmail(const std::string& email) {
  auto begin = email.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  auto end = email.find_last_not_of(" \t\r\n");
  std::string out = email.substr(begin, end - begin + 1);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

Accounts::Accounts(const std::filesystem::path& accountsFile, std::filesystem::path sessionsFile,
                   int maxDevices, int failureLimit, int64_t lockSeconds, SessionLifetimes lifetimes,
                   Clock clock)
    : _sessionsFile(std::move(sessionsFile)),
      _maxDevices(maxDevices),
      _lifetimes(lifetimes),
      _clock(std::move(clock)),
      _throttle(failureLimit, lockSeconds) {
  if (!accountsFile.empty()) {
    auto fail = [&](const std::string& why) {
      throw std::runtime_error("The accounts file " + accountsFile.string() + " " + why);
    };
    nlohmann::json list;
    try {
      list = nlohmann::json::parse(readFile(accountsFile));
    } catch (const nlohmann::json::exception& e) {
      fail(std::string("is not JSON: ") + e.what());
    }
    if (!list.is_array()) fail("must hold a JSON list of {\"email\", \"password\", \"plan\"} objects.");
    for (const auto& entry : list) {
      if (!entry.is_object() || !entry.contains("email") || !entry["email"].is_string() ||
          !entry.contains("password") || !entry["password"].is_string())
        fail("has an entry without a text \"email\" and \"password\".");
      std::string planName = entry.value("plan", std::string("free"));
      const Plan* plan = Plan::byName(planName);
      if (!plan) fail("names the plan \"" + planName + "\"; use \"free\" or \"plus\".");
      std::string key = normalizedEmail(entry["email"].get<std::string>());
      if (key.empty()) fail("has an entry with an empty e-mail address.");
      _accounts[key] = Account{entry["email"].get<std::string>(),
                               sha256(entry["password"].get<std::string>()), plan};
    }
  }
  loadSessions();
}

void Accounts::loadSessions() {
  std::error_code ec;
  if (!std::filesystem::exists(_sessionsFile, ec)) return;
  try {
    auto json = nlohmann::json::parse(readFile(_sessionsFile));
    for (const auto& [hash, s] : json.items()) {
      std::string email = s.at("email").get<std::string>();
      // Sessions of accounts that left the accounts file end here.
      if (!_accounts.count(email)) continue;
      int64_t created = s.at("created").get<int64_t>();
      int64_t lastUsed = s.value("lastUsed", created);
      _sessions[hash] = Session{email, s.at("deviceId").get<std::string>(), created, lastUsed, lastUsed};
    }
  } catch (const std::exception& e) {
    std::cerr << "kavroferrow-server: ignoring unreadable sessions file " << _sessionsFile << ": "
              << e.what() << "\n";
  }
}

void Accounts::saveSessions() const {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [hash, s] : _sessions)
    json[hash] = {{"email", s.email}, {"deviceId", s.deviceId}, {"created", s.created}, {"lastUsed", s.lastUsed}};
  writeFileAtomic(_sessionsFile, json.dump(), 0600);
}

Accounts::LoginResult Accounts::login(const std::string& email, const std::string& password,
                                      const std::string& deviceId, const std::string& address) {
  std::string key = normalizedEmail(email);
  // Hash even when the answer is already known, so every answer takes as long.
  std::string given = sha256(password);
  // No address is longer, so no account has it; nor is it worth remembering.
  if (key.size() > kMaxEmailLength) return {LoginStatus::wrongCredentials, {}, {}, {}};
  std::lock_guard lock(_mutex);
  int64_t now = _clock();

  auto it = _accounts.find(key);
  bool known = it != _accounts.end();
  // A waiting attempt is not heard at all, so the wait bounds the rate of guesses; its
  // password is not even compared, so the answer says nothing about it.
  if (int64_t wait = _throttle.wait(key, address, known, now); wait > 0)
    return {LoginStatus::rateLimited, {}, {}, {}, wait};
  if (!known || !constantTimeEquals(given, it->second.passwordHash)) {
    _throttle.failed(key, address, known, now);
    return {LoginStatus::wrongCredentials, {}, {}, {}};
  }
  _throttle.succeeded(key, address, now);
  const Account& account = it->second;

  std::set<std::string> devices;
  for (auto s = _sessions.begin(); s != _sessions.end();) {
    if (ended(s->second, now)) {
      s = _sessions.erase(s);  // holds no device slot; saved below with the new session
    } else if (s->second.email != key) {
      ++s;
    } else if (s->second.deviceId == deviceId) {
      s = _sessions.erase(s);  // a new sign-in on the same device replaces the old session
    } else {
      devices.insert(s->second.deviceId);
      ++s;
    }
  }
  if (int(devices.size()) >= _maxDevices)
    return {LoginStatus::deviceLimit, {}, account.email, account.plan->name};

  std::string token = randomToken(32);
  _sessions[hex(sha256(token))] = Session{key, deviceId, now, now, now};
  saveSessions();
  return {LoginStatus::ok, token, account.email, account.plan->name};
}

bool Accounts::logout(const std::string& token) {
  std::lock_guard lock(_mutex);
  if (_sessions.erase(hex(sha256(token))) == 0) return false;
  saveSessions();
  return true;
}

bool Accounts::ended(const Session& s, int64_t now) const {
  return now - s.created >= _lifetimes.maxSeconds || now - s.lastUsed >= _lifetimes.idleSeconds;
}

std::optional<Account> Accounts::accountForToken(const std::string& token) {
  std::lock_guard lock(_mutex);
  auto s = _sessions.find(hex(sha256(token)));
  if (s == _sessions.end()) return std::nullopt;
  int64_t now = _clock();
  if (ended(s->second, now)) {
    _sessions.erase(s);
    saveSessions();
    return std::nullopt;
  }
  auto a = _accounts.find(s->second.email);
  if (a == _accounts.end()) return std::nullopt;
  // Every request uses the session; the file learns of it only in coarse steps, so a
  // restart shortens the idle time left by at most a tenth of it (or an hour).
  int64_t step = std::min<int64_t>(3600, _lifetimes.idleSeconds / 10);
  s->second.lastUsed = now;
  if (now - s->second.lastSaved >= step) {
    s->second.lastSaved = now;
    saveSessions();
  }
  return a->second;
}

size_t Accounts::failureRecords() const {
  std::lock_guard lock(_mutex);
  return _throttle.records();
}

}  // namespace kavro::server
