// The accounts store on its own, with a clock the test moves: what failed sign-ins leave
// behind and how long a session lasts.

#include "accounts.h"
#include "codec.h"
#include "disk.h"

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
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Accounts open(SessionLifetimes lifetimes = {}) {
    return Accounts(dir / "accounts.json", dir / "sessions.json", 3, 5, 900, lifetimes, [this] { return now; });
  }

  fs::path dir;
  int64_t now = 1'700'000'000;
};

TEST_F(AccountsTest, FailedLoginsLeaveABoundedNumberOfRecords) {
  Accounts accounts = open();
  // A megabyte of address is refused without being kept.
  EXPECT_EQ(accounts.login(std::string(1 << 20, 'a') + "@example.com", "x", "d").status, Status::wrongCredentials);
  EXPECT_EQ(accounts.login(std::string(243, 'a') + "@example.com", "x", "d").status, Status::wrongCredentials);
  EXPECT_EQ(accounts.failureRecords(), 0u);
  EXPECT_EQ(accounts.login(std::string(242, 'a') + "@example.com", "x", "d").status, Status::wrongCredentials);
  EXPECT_EQ(accounts.failureRecords(), 1u);  // 254 characters is a possible address

  for (int i = 0; i < int(Accounts::kMaxFailureRecords) + 5000; ++i)
    ASSERT_EQ(accounts.login("guess" + std::to_string(i) + "@example.com", "x", "d").status, Status::wrongCredentials);
  EXPECT_LE(accounts.failureRecords(), Accounts::kMaxFailureRecords);

  // The flood neither locks nor unlocks a real account: its own failures still count.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(accounts.login("owner@example.com", "wrong", "d").status, Status::wrongCredentials);
  EXPECT_EQ(accounts.login("owner@example.com", "right", "d").status, Status::rateLimited);

  // Records last only for the window.
  now += 900;
  EXPECT_EQ(accounts.login("late@example.com", "x", "d").status, Status::wrongCredentials);
  EXPECT_EQ(accounts.failureRecords(), 1u);
  EXPECT_EQ(accounts.login("owner@example.com", "right", "d").status, Status::ok);
}

TEST_F(AccountsTest, SessionsEndWhenIdleOrTooOld) {
  Accounts accounts = open({.idleSeconds = 600, .maxSeconds = 3600});
  auto used = accounts.login("owner@example.com", "right", "used");
  auto idle = accounts.login("owner@example.com", "right", "idle");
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
    ASSERT_EQ(accounts.login("owner@example.com", "right", device).status, Status::ok);
  EXPECT_EQ(accounts.login("owner@example.com", "right", "d").status, Status::deviceLimit);
  now += 601;
  Accounts reopened = open({.idleSeconds = 600, .maxSeconds = 3600});
  EXPECT_EQ(reopened.login("owner@example.com", "right", "d").status, Status::ok);
}

}  // namespace
}  // namespace kavro::server::test
