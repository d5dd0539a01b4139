#pragma once
// Accounts of the panel (read from the accounts file), their sign-in sessions (kept on disk
// as token hashes, so a restart keeps everyone signed in) and the brake on password guessing.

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
  Accounts(const std::filesystem::path& accountsFile, std::filesystem::path sessionsFile,
           int maxDevices, int failureLimit, int64_t lockSeconds, SessionLifetimes lifetimes, Clock clock);

  enum class LoginStatus { ok, wrongCredentials, rateLimited, deviceLimit };
  struct LoginResult {
    LoginStatus status;
    std::string token;  // only when ok
    std::string email;  // the account's address as stored
    std::string plan;
  };
  LoginResult login(const std::string& email, const std::string& password, const std::string& deviceId);
  // false when the token belongs to no session.
  bool logout(const std::string& token);
  // nullopt when the token belongs to no session or its session has ended (see
  // SessionLifetimes); counts as a use of the session.
  std::optional<Account> accountForToken(const std::string& token);
  int maxDevices() const { return _maxDevices; }
  // Addresses with failed sign-ins on record: those of the last lock window, at most
  // kMaxFailureRecords of addresses that are no account's.
  size_t failureRecords() const;
  static constexpr size_t kMaxFailureRecords = 10000;
  static constexpr size_t kMaxEmailLength = 254;

 private:
  struct Session {
    std::string email;  // lower case
    std::string deviceId;
    int64_t created;
    int64_t lastUsed;
    int64_t lastSaved;  // the lastUsed the sessions file holds
  };
  struct Failures {
    int count = 0;
    int64_t since = 0;
  };
  void forgetOldFailures(int64_t now);
  bool ended(const Session& s, int64_t now) const;
  void loadSessions();
  void saveSessions() const;

  std::map<std::string, Account> _accounts;  // by lower-case e-mail
  std::filesystem::path _sessionsFile;
  int _maxDevices;
  int _failureLimit;
  int64_t _lockSeconds;
  SessionLifetimes _lifetimes;
  Clock _clock;
  mutable std::mutex _mutex;
  std::map<std::string, Session> _sessions;  // by hex SHA-256 of the token
  std::map<std::string, Failures> _failures;  // by lower-case e-mail
  int64_t _lastFailurePrune = 0;
};

std::string normalizedEmail(const std::string& email);

}  // namespace kavro::server
