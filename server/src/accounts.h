#pragma once
// Accounts of the panel (read from the accounts file), their sign-in sessions (kept in the
// database as token hashes, so a restart keeps everyone signed in and every service process
// sharing the database knows them) and the brake on password guessing.

#include "database.h"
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
  std::string passwordHash;  // Argon2id (password_hash.h), as the accounts file gives it
  std::string plainSha256;   // instead, for a password the file holds in plain text: its SHA-256
  const Plan* plan;
};

class Accounts {
 public:
  // Throws std::runtime_error naming the file when the accounts file cannot be read.
  // failureLimit and lockSeconds set the LoginThrottle's free failures and longest wait.
  // Sessions an earlier version kept in `sessionsFile` move into the database.
  Accounts(const std::filesystem::path& accountsFile, Database& db, const std::filesystem::path& sessionsFile,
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
  // Whether any account can sign in here: a service started without accounts offers none.
  bool offered() const { return !_accounts.empty(); }
  // Client addresses and (account, address) pairs with failed sign-ins on record.
  size_t failureRecords() const;
  static constexpr size_t kMaxEmailLength = 254;

 private:
  void importSessions(const std::filesystem::path& sessionsFile);

  std::map<std::string, Account> _accounts;  // by lower-case e-mail
  bool _hashed = false;                       // some account's password is an Argon2id hash
  Database& _db;
  int _maxDevices;
  SessionLifetimes _lifetimes;
  Clock _clock;
  LoginThrottle _throttle;
};

std::string normalizedEmail(const std::string& email);

}  // namespace kavro::server
