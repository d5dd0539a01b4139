// The accounts store on its own, with a clock the test moves: what failed sign-ins cost
// and leave behind, and how long a session lasts.

#include "accounts.h"
#include "codec.h"
#include "disk.h"
#include "password_hash.h"

#include <gtest/gtest.h>

namespace kavro::server::test {
namespace {

namespace fs = std::filesystem;
using Status = Accounts::LoginStatus;

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kavro-accounts-test-" + hex(randomBytes(6)));
    ensureDirectory(dir);
    writeFileAtomic(dir / "accounts.json", R"([{"email": "owner@example.com", "password": "right", "plan": "plus"}])");
    db = openDatabase("sqlite:" + (dir / "records.sqlite3").string());
  }
  void TearDown() override {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Accounts open(SessionLifetimes lifetimes = {}) {
    return Accounts(dir / "accounts.json", *db, dir / "sessions.json", 3, 5, 900, lifetimes, [this] { return now; });
  }

  // A distinct address for each i.
  static std::string ip(int i) { return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255); }

  fs::path dir;
  std::unique_ptr<Database> db;
  int64_t now = 1'700'000'000;
};

// The file keeps a slow hash of the password; only the password it was made from signs in.
TEST_F(AccountsTest, HashedPasswordsSignInWithThePasswordOnly) {
  const std::string hash = hashPassword("right horse battery");
  EXPECT_NE(hash.find("$argon2id$"), std::string::npos);
  EXPECT_EQ(hash.find("right horse battery"), std::string::npos);
  writeFileAtomic(dir / "accounts.json",
                  R"([{"email": "owner@example.com", "passwordHash": ")" + hash + R"(", "plan": "plus"}])");
  Accounts accounts = open();
  EXPECT_EQ(accounts.login("owner@example.com", "right horse battery", "d", "198.51.100.1").status, Status::ok);
  EXPECT_EQ(accounts.login("owner@example.com", "right horse batter", "d", "198.51.100.2").status,
            Status::wrongCredentials);
  // The hash itself is no password.
  EXPECT_EQ(accounts.login("owner@example.com", hash, "d", "198.51.100.3").status, Status::wrongCredentials);
  EXPECT_EQ(accounts.login("nobody@example.com", "right horse battery", "d", "198.51.100.4").status,
            Status::wrongCredentials);
}

TEST_F(AccountsTest, AnAccountsFileWithoutAUsablePasswordIsRefusedSayingWhy) {
  for (const char* entry : {R"({"email": "a@example.com", "plan": "plus"})",
                            R"({"email": "a@example.com", "password": "x", "passwordHash": "$argon2id$v=19$m=1,t=1,p=1$x$y"})",
                            R"({"email": "a@example.com", "passwordHash": "5e884898da28047151d0e56f8dc6292773603d0d"})"}) {
    SCOPED_TRACE(entry);
    writeFileAtomic(dir / "accounts.json", std::string("[") + entry + "]");
    try {
      open();
      ADD_FAILURE() << "the file was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("--hash-password"), std::string::npos) << e.what();
    }
  }
}

TEST_F(AccountsTest, FailedLoginsLeaveABoundedNumberOfRecords) {
  Accounts accounts = open();
  const std::string from = "198.51.100.1";
  // A megabyte of address is refused without being kept.
  EXPECT_EQ(accounts.login(std::string(1 << 20, 'a') + "@example.com", "x", "d", from).status, Status::wrongCredentials);
  EXPECT_EQ(accounts.login(std::string(243, 'a') + "@example.com", "x", "d", from).status, Status::wrongCredentials);
  EXPECT_EQ(accounts.failureRecords(), 0u);
  EXPECT_EQ(accounts.login(std::string(242, 'a') + "@example.com", "x", "d", from).status, Status::wrongCredentials);
  EXPECT_EQ(accounts.failureRecords(), 2u);  // 254 characters is a possible address: its address and pair

  // A flood of made-up accounts from more addresses than the records hold.
  for (int i = 0; i < int(LoginThrottle::kMaxRecords) + 5000; ++i)
    ASSERT_EQ(accounts.login("guess" + std::to_string(i) + "@example.com", "x", "d", ip(i)).status,
              Status::wrongCredentials);
  EXPECT_LE(accounts.failureRecords(), LoginThrottle::kMaxRecords);

  // The flood neither slows nor frees a real account: its own failures still count.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(accounts.login("owner@example.com", "wrong", "d", from).status, Status::wrongCredentials);
  EXPECT_EQ(accounts.login("owner@example.com", "wrong", "d", from).status, Status::wrongCredentials);
  EXPECT_EQ(accounts.login("owner@example.com", "right", "d", from).status, Status::rateLimited);

  // Records last only for their window.
  now += 3600;
  EXPECT_EQ(accounts.login("late@example.com", "x", "d", from).status, Status::wrongCredentials);
  EXPECT_EQ(accounts.failureRecords(), 2u);
  EXPECT_EQ(accounts.login("owner@example.com", "right", "d", from).status, Status::ok);
}

// Guessing slows down the guesser only: whoever fails waits longer after each failure, and
// the owner signing in from where they signed in before is never kept out.
TEST_F(AccountsTest, FailedLoginsSlowTheGuesserAndNeverTheOwnerAtHome) {
  Accounts accounts = open();
  const std::string home = "192.0.2.10", attacker = "203.0.113.66";
  ASSERT_EQ(accounts.login("owner@example.com", "right", "laptop", home).status, Status::ok);

  // One address guessing one account: five free failures, then waits of 1, 2, 4, 8... s.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(accounts.login("owner@example.com", "wrong", "x", attacker).status, Status::wrongCredentials);
  for (int64_t expected : {1, 2, 4, 8, 16}) {
    auto waiting = accounts.login("owner@example.com", "right", "x", attacker);
    EXPECT_EQ(waiting.status, Status::rateLimited);  // not even the right password is heard
    EXPECT_EQ(waiting.retryAfter, expected);
    EXPECT_EQ(accounts.login("owner@example.com", "right", "laptop", home).status, Status::ok);
    now += expected;
    EXPECT_EQ(accounts.login("owner@example.com", "wrong", "x", attacker).status, Status::wrongCredentials);
  }
  for (int i = 0; i < 20; ++i) {
    now += accounts.login("owner@example.com", "wrong", "x", attacker).retryAfter;
    accounts.login("owner@example.com", "wrong", "x", attacker);
  }
  EXPECT_EQ(accounts.login("owner@example.com", "right", "x", attacker).retryAfter, 900);  // the ceiling

  // Later, guesses spread over many addresses: each is within its own free failures, so the
  // account counts them, and past fifty every address it was never used from waits.
  now += 3600 + 900;  // the attacker's records have lapsed
  for (int i = 0; i < 51; ++i)
    ASSERT_EQ(accounts.login("owner@example.com", "wrong", "x", ip(i)).status, Status::wrongCredentials);
  EXPECT_EQ(accounts.login("owner@example.com", "right", "phone", "198.51.100.200").status, Status::rateLimited);
  EXPECT_EQ(accounts.login("owner@example.com", "right", "laptop", home).status, Status::ok);

  // One address guessing many accounts waits after twenty failures over all of them.
  for (int i = 0; i < 21; ++i)
    ASSERT_EQ(accounts.login("user" + std::to_string(i) + "@example.com", "x", "x", "198.51.100.99").status,
              Status::wrongCredentials);
  EXPECT_EQ(accounts.login("another@example.com", "x", "x", "198.51.100.99").status, Status::rateLimited);
}

TEST_F(AccountsTest, SessionsEndWhenIdleOrTooOld) {
  Accounts accounts = open({.idleSeconds = 600, .maxSeconds = 3600});
  auto used = accounts.login("owner@example.com", "right", "used", "192.0.2.1");
  auto idle = accounts.login("owner@example.com", "right", "idle", "192.0.2.1");
  ASSERT_EQ(used.status, Status::ok);
  ASSERT_EQ(idle.status, Status::ok);

  // Use keeps a session from idling out, up to its absolute lifetime.
  for (int step = 0; step < 7; ++step) {
    now += 500;
    EXPECT_TRUE(accounts.accountForToken(used.token)) << "after " << (step + 1) * 500 << " s";
  }
  EXPECT_FALSE(accounts.accountForToken(idle.token));
  now += 100;  // 3600 s after sign-in
  EXPECT_FALSE(accounts.accountForToken(used.token));

  // Ended sessions hold no device slot, here nor after a restart.
  for (const char* device : {"a", "b", "c"})
    ASSERT_EQ(accounts.login("owner@example.com", "right", device, "192.0.2.1").status, Status::ok);
  EXPECT_EQ(accounts.login("owner@example.com", "right", "d", "192.0.2.1").status, Status::deviceLimit);
  now += 601;
  Accounts reopened = open({.idleSeconds = 600, .maxSeconds = 3600});
  EXPECT_EQ(reopened.login("owner@example.com", "right", "d", "192.0.2.1").status, Status::ok);
}

}  // namespace
}  // namespace kavro::server::test
