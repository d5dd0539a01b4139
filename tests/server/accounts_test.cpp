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
  Accounts open() {
    return Accounts(dir / "accounts.json", dir / "sessions.json", 5, 5, 900, [this] { return now; });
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

}  // namespace
}  // namespace kavro::server::test
