#pragma once
// Accounts of the panel (read from the accounts file), their sign-in sessions (kept on disk
// as token hashes, so a restart keeps everyone signed in) and the brake on password guessing.

#include "login_throttle.h"
#include "plans.h"
#include "server_options.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kavro::server {

struct Account {
  std::string email;
  std::string passwordHash;  // SHA-256 of the password
  const Plan* plan;
};

class Accounts {
 public:
  // Throws std::runtime_error naming the file when the accounts file cannot be read.
  // failureLimit and lockSeconds set the LoginThrottle's free failures and longest wait.
  Accounts(const std::filesystem::path& accountsFile, std::filesystem::path sessionsFile,
           int maxDevices, int failureLimit, int64_t lockSeconds, SessionLifetimes lifetimes, Clock clock);

  enum class LoginStatus { ok, wrongCredentials, rateLimited, deviceLimit };
  struct LoginResult {
    LoginStatus status;
    std::string token;  // only when ok
    std::string email;  // the account's address as stored
    std::string plan;
    int64_t retryAfter = 0;  // seconds, when rateLimited
  };
  // `address` is the client's (see clientAddress): failures slow down the address and the
  // pair they came from, not the account's owner elsewhere (see LoginThrottle).
  LoginResult login(const std::string& email, const std::string& password, const std::string& deviceId,
                    const std::string& address);
  // false when the token belongs to no session.
  bool logout(const std::string& token);
  // nullopt when the token belongs to no session or its session has ended (see
  // SessionLifetimes); counts as a use of the session.
  std::optional<Account> accountForToken(const std::string& token);
  int maxDevices() const { return _maxDevices; }
  // Client addresses and (account, address) pairs with failed sign-ins on record.
  size_t failureRecords() const;
  static constexpr size_t kMaxEmailLength = 254;

 private:
  struct Session {
    std::string email;  // lower case
    std::string deviceId;
    int64_t created;
    int64_t lastUsed;
    int64_t lastSaved;  // the lastUsed the sessions file holds
  };
  bool ended(const Session& s, int64_t now) const;
  void loadSessions();
  void saveSessions() const;

  std::map<std::string, Account> _accounts;  // by lower-case e-mail
  std::filesystem::path _sessionsFile;
  int _maxDevices;
  SessionLifetimes _lifetimes;
  Clock _clock;
  mutable std::mutex _mutex;
  std::map<std::string, Session> _sessions;  // by hex SHA-256 of the token
  LoginThrottle _throttle;
};

std::string normalizedEmail(const std::string& email);

}  // namespace kavro::server
