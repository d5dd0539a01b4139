#include "accounts.h"

#include "codec.h"
#include "disk.h"
#include "password_hash.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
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

Accounts::Accounts(const std::filesystem::path& accountsFile, Database& db,
                   const std::filesystem::path& sessionsFile, int maxDevices, int failureLimit,
                   int64_t lockSeconds, SessionLifetimes lifetimes, Clock clock)
    : _db(db),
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
    if (!list.is_array()) fail("must hold a JSON list of {\"email\", \"passwordHash\", \"plan\"} objects.");
    int plain = 0;
    for (const auto& entry : list) {
      auto text = [&](const char* key) { return entry.is_object() && entry.contains(key) && entry[key].is_string(); };
      if (!text("email") || text("password") == text("passwordHash"))
        fail("has an entry without a text \"email\" and one of \"passwordHash\" (from kavroferrow-server "
             "--hash-password) or \"password\".");
      if (text("passwordHash") && !isPasswordHash(entry["passwordHash"].get<std::string>()))
        fail("has a \"passwordHash\" that is not an Argon2id hash; make one with kavroferrow-server --hash-password.");
      std::string planName = entry.value("plan", std::string("free"));
      const Plan* plan = Plan::byName(planName);
      if (!plan) fail("names the plan \"" + planName + "\"; use \"free\" or \"plus\".");
      std::string key = normalizedEmail(entry["email"].get<std::string>());
      if (key.empty()) fail("has an entry with an empty e-mail address.");
      if (text("passwordHash")) {
        _accounts[key] = Account{entry["email"].get<std::string>(), entry["passwordHash"].get<std::string>(), {}, plan};
        _hashed = true;
      } else {
        ++plain;
        _accounts[key] = Account{entry["email"].get<std::string>(), {}, sha256(entry["password"].get<std::string>()), plan};
      }
    }
    if (plain > 0)
      std::cerr << "kavroferrow-server: warning: the accounts file " << accountsFile.string() << " holds " << plain
                << " password(s) in plain text; replace each \"password\" with a \"passwordHash\" from "
                   "kavroferrow-server --hash-password.\n";
  }
  importSessions(sessionsFile);
}

void Accounts::importSessions(const std::filesystem::path& sessionsFile) {
  std::error_code ec;
  if (sessionsFile.empty() || !std::filesystem::exists(sessionsFile, ec)) return;
  try {
    auto json = nlohmann::json::parse(readFile(sessionsFile));
    _db.transaction([&](SqlTransaction& tx) {
      for (const auto& [hash, s] : json.items()) {
        int64_t created = s.at("created").get<int64_t>();
        tx.execute(
            "INSERT INTO sessions (token_hash, email, device_id, created, last_used) VALUES ($1, $2, $3, $4, $5) "
            "ON CONFLICT (token_hash) DO NOTHING",
            {hash, s.at("email").get<std::string>(), s.at("deviceId").get<std::string>(), created,
             s.value("lastUsed", created)});
      }
    });
  } catch (const DatabaseError&) {
    throw;
  } catch (const std::exception& e) {
    std::cerr << "kavroferrow-server: ignoring unreadable sessions file " << sessionsFile << ": " << e.what()
              << "\n";
  }
  std::filesystem::remove(sessionsFile, ec);
}

Accounts::LoginResult Accounts::login(const std::string& email, const std::string& password,
                                      const std::string& deviceId, const std::string& address) {
  std::string key = normalizedEmail(email);
  // No address is longer, so no account has it; nor is it worth remembering.
  if (key.size() > kMaxEmailLength) return {LoginStatus::wrongCredentials, {}, {}, {}};
  int64_t now = _clock();

  auto it = _accounts.find(key);
  bool known = it != _accounts.end();
  // A waiting attempt is not heard at all, so the wait bounds the rate of guesses; its
  // password is not even compared, so the answer says nothing about it, and it costs no hash.
  int64_t waiting = 0;
  _db.transaction([&](SqlTransaction& tx) { waiting = _throttle.wait(tx, key, address, known, now); });
  if (waiting > 0) return {LoginStatus::rateLimited, {}, {}, {}, waiting};
  // Outside the transaction, which a slow hash would hold open. Unknown addresses are
  // checked against a decoy when the file's passwords are hashed, so every answer takes as long.
  bool matches = false;
  if (!known && _hashed) passwordMatches(decoyPasswordHash(), password);
  else if (!it->second.passwordHash.empty()) matches = passwordMatches(it->second.passwordHash, password);
  else matches = constantTimeEquals(sha256(password), it->second.plainSha256);
  std::string token = randomToken(32);
  LoginResult result;
  // One transaction for the brake and the session, so service processes sharing the
  // database count the same failures and cannot both take an account's last device slot.
  _db.transaction([&](SqlTransaction& tx) {
    // Again: another process may have counted failures since.
    if (int64_t wait = _throttle.wait(tx, key, address, known, now); wait > 0) {
      result = {LoginStatus::rateLimited, {}, {}, {}, wait};
      return;
    }
    if (!matches) {
      _throttle.failed(tx, key, address, known, now);
      result = {LoginStatus::wrongCredentials, {}, {}, {}};
      return;
    }
    _throttle.succeeded(tx, key, address, now);
    const Account& account = it->second;
    // Ended sessions hold no device slot.
    tx.execute("DELETE FROM sessions WHERE created <= $1 OR last_used <= $2",
               {now - _lifetimes.maxSeconds, now - _lifetimes.idleSeconds});
    int64_t others = tx.query("SELECT COUNT(DISTINCT device_id) FROM sessions WHERE email = $1 AND device_id <> $2",
                              {key, deviceId})
                         .at(0)
                         .integer(0);
    if (others >= _maxDevices) {
      result = {LoginStatus::deviceLimit, {}, account.email, account.plan->name};
      return;
    }
    // A new sign-in on the same device replaces the old session.
    tx.execute("DELETE FROM sessions WHERE email = $1 AND device_id = $2", {key, deviceId});
    tx.execute("INSERT INTO sessions (token_hash, email, device_id, created, last_used) VALUES ($1, $2, $3, $4, $4)",
               {hex(sha256(token)), key, deviceId, now});
    result = {LoginStatus::ok, token, account.email, account.plan->name};
  });
  return result;
}

bool Accounts::logout(const std::string& token) {
  int64_t deleted = 0;
  _db.transaction([&](SqlTransaction& tx) {
    deleted = tx.execute("DELETE FROM sessions WHERE token_hash = $1", {hex(sha256(token))});
  });
  return deleted > 0;
}

std::optional<Account> Accounts::accountForToken(const std::string& token) {
  const std::string hash = hex(sha256(token));
  int64_t now = _clock();
  // Every request uses the session; the database learns of it only in coarse steps, so
  // the idle time left is short by at most a tenth of it (or an hour).
  int64_t step = std::min<int64_t>(3600, _lifetimes.idleSeconds / 10);
  std::optional<std::string> email;
  _db.transaction([&](SqlTransaction& tx) {
    email.reset();
    auto rows = tx.query("SELECT email, created, last_used FROM sessions WHERE token_hash = $1", {hash});
    if (rows.empty()) return;
    int64_t created = rows[0].integer(1), lastUsed = rows[0].integer(2);
    if (now - created >= _lifetimes.maxSeconds || now - lastUsed >= _lifetimes.idleSeconds) {
      tx.execute("DELETE FROM sessions WHERE token_hash = $1", {hash});
      return;
    }
    if (now - lastUsed >= step)
      tx.execute("UPDATE sessions SET last_used = $2 WHERE token_hash = $1", {hash, now});
    email = rows[0].text(0);
  });
  if (!email) return std::nullopt;
  // Sessions of accounts that left the accounts file end here.
  auto a = _accounts.find(*email);
  if (a == _accounts.end()) return std::nullopt;
  return a->second;
}

size_t Accounts::failureRecords() const {
  size_t n = 0;
  _db.transaction([&](SqlTransaction& tx) { n = LoginThrottle::records(tx); });
  return n;
}

}  // namespace kavro::server
