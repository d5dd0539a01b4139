// The account state through the real controller, panel client and transfer API client,
// against the reference service (and a scripted plan that arrives late).

#include "app_fixture.h"
#include "panel_client.h"
#include "scripted_service.h"

#include "reference_service.h"

#include <QFile>

using namespace kavro;
using namespace kavro::test;

namespace {

// Each test gets its own folder, storage and service, while the apps it makes share them, so a
// second app() sees what the first one stored.
class AccountFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    QFile accounts(dir.filePath("accounts.json"));
    ASSERT_TRUE(accounts.open(QIODevice::WriteOnly));
    accounts.write(R"([{"email":"Ada@Example.com","password":"correct horse","plan":"plus"}])");
    // Closed before the service is given the path: QFile buffers writes, so the accounts might not
    // be in the file yet.
    accounts.close();
    service = std::make_unique<ReferenceService>(dir.filePath("server"),
                                                 dir.filePath("accounts.json"));
  }
  QString base() const { return service->base(); }
  // A given apiBase replaces the transfer API alone; the panel stays on the reference service, so
  // sign-in can work while the transfer API is scripted or unreachable.
  std::unique_ptr<App> app(const QString& apiBase = {}) {
    return std::make_unique<App>(dir.filePath("data"), storage,
                                 apiBase.isEmpty() ? base() : apiBase, base());
  }
  static Account account(App& a) {
    wait(a.account().ready());
    return *a.account().value().value();
  }

  // Declared first and so destroyed last: the folder is removed only after the service working in
  // it is gone.
  QTemporaryDir dir;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  std::unique_ptr<ReferenceService> service;
};

// For checks that something does not happen: there is no condition to wait for, so events run for
// the full time.
void settleEvents(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

TEST_F(AccountFlow, SignInReadsThePlanSurvivesARestartAndSignsOut) {
  {
    auto a = app();
    EXPECT_FALSE(account(*a).email);
    wait(a->account().signIn(" ada@example.com ", "correct horse"));
    const Account signedIn = account(*a);
    // The address as the panel reports it, not as typed.
    EXPECT_EQ(signedIn.email, "Ada@Example.com");
    ASSERT_TRUE(signedIn.plan);
    EXPECT_TRUE(signedIn.isPlus());
    EXPECT_FALSE(signedIn.busy);
    EXPECT_TRUE(storage->entries().contains("halcyra-token"));
  }

  {
    // Started offline (no transfer API answers): the plan last known stands, so a paying
    // user is not shown the free plan.
    auto offline = app(QStringLiteral("http://127.0.0.1:9"));
    const Account restored = account(*offline);
    EXPECT_EQ(restored.email, "Ada@Example.com");
    ASSERT_TRUE(restored.plan);
    EXPECT_TRUE(restored.isPlus());
    // Leaves time for work still pending against the unreachable API to end, since a plan lost at
    // that point would not show in the checks above.
    settleEvents(300);
    EXPECT_TRUE(offline->account().value().value()->isPlus());
  }

  auto restarted = app();
  const Account restored = account(*restarted);
  EXPECT_EQ(restored.email, "Ada@Example.com");
  EXPECT_TRUE(restored.isPlus());
  waitUntil([&] { return restarted->account().value().value()->plan.has_value(); });
  EXPECT_TRUE(restarted->account().value().value()->isPlus());

  wait(restarted->account().signOut());
  EXPECT_FALSE(account(*restarted).email);
  EXPECT_FALSE(storage->entries().contains("halcyra-token"));
  EXPECT_FALSE(storage->entries().contains("halcyra-email"));
  EXPECT_FALSE(storage->entries().contains("halcyra-plan"));
  // Emptying the storage is not enough: the running API client holds a token of its own, which
  // must go too.
  const auto engine = restarted->providers->engineProvider().result();
  EXPECT_FALSE(engine->api()->token());
}

TEST_F(AccountFlow, AWrongPasswordLeavesTheAccountAsItWas) {
  auto a = app();
  // The exception is kept so that its kind can be checked; EXPECT_THROW would check only its type.
  std::exception_ptr error;
  try {
    wait(a->account().signIn("ada@example.com", "wrong"));
  } catch (...) {
    error = std::current_exception();
  }
  // Rethrowing a null exception_ptr is undefined behaviour, so the test has to stop here if signIn
  // did not throw.
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const PanelException& e) {
    EXPECT_EQ(e.kind(), PanelError::credentials);
  }
  const Account after = account(*a);
  EXPECT_FALSE(after.email);
  EXPECT_FALSE(after.busy);
}

TEST_F(AccountFlow, AStoredAddressWithoutATokenIsSignedOut) {
  storage->entries().insert("halcyra-email", "ada@example.com");
  auto a = app();
  EXPECT_FALSE(account(*a).email);
}

TEST_F(AccountFlow, APlanArrivingAfterSignOutIsDropped) {
  ScriptedService api;
  api.holdPlan();
  auto a = app(api.http.url());
  // The task is kept, not waited for: it starts at once and advances while waitUntil runs the
  // event loop, which leaves room to sign out in the middle of it.
  auto signingIn = a->account().signIn("ada@example.com", "correct horse");
  waitUntil([&] { return a->account().value().value()->email.has_value(); });
  // The sign-in now waits for the plan; signing out meanwhile wins.
  wait(a->account().signOut());
  api.releaseAll();
  // Lets the sign-in finish with the released plan first; otherwise the checks below could pass
  // before the late answer had arrived.
  wait(std::move(signingIn));
  const Account after = account(*a);
  EXPECT_FALSE(after.email);
  EXPECT_FALSE(after.plan);
  EXPECT_FALSE(after.busy);
}
