/*
 * Checks how the app sets up and runs its update checks, and how the feed address is derived. Two
 * tests put a recording double in the Platform and compare the calls that init and checkNow make
 * on it, with a failure injected at a chosen step. Another runs the real updater against a feed
 * served over loopback HTTP, counting requests and reading the parsed result. The last covers the
 * environment variables that Settings builds its addresses from.
 */
#include "loopback.h"
#include "settings.h"
#include "updater.h"
#include "wait.h"

#include <QFile>
#include <gtest/gtest.h>

#include <atomic>

using namespace kavro;
using kavro::test::wait;

namespace {

// Records the calls the updater makes and fails the one it is told to.
class ScriptedUpdater final : public AutoUpdater {
 public:
  int failAt = -1;  // 0 feed, 1 interval, 2 background check, 3 interactive check
  QStringList calls;

  // A throw from step happens inside the coroutine, so the task stores it and the caller meets it
  // on awaiting, as with a real asynchronous failure.
  QCoro::Task<void> setFeedUrl(QUrl url) override {
    step(0, "feed " + url.toString());
    co_return;
  }
  QCoro::Task<void> setScheduledCheckInterval(std::chrono::seconds interval) override {
    step(1, QStringLiteral("interval %1").arg(interval.count()));
    co_return;
  }
  QCoro::Task<UpdateCheckResult> checkForUpdates(bool inBackground) override {
    step(inBackground ? 2 : 3, inBackground ? "background" : "interactive");
    co_return UpdateCheckResult{};
  }

 private:
  // The call is recorded before the throw, so a failing step is still the last entry in the list.
  void step(int n, const QString& call) {
    calls << call;
    if (n == failAt) throw UpdateCheckError("scripted failure");
  }
};

}  // namespace

TEST(Updater, InitConfiguresThenChecksQuietlyAndSwallowsFailures) {
  Settings settings;
  settings.productSite = QUrl(QStringLiteral("https://kavro.example/"));
  const QStringList all{"feed https://kavro.example/update/appcast-macos.xml", "interval 86400",
                        "background"};
  // -1 matches no step, so all three calls are expected. failAt 0 expects mid(0, 1), the feed
  // alone; failAt 2 expects mid(0, 3), the whole list although the check failed.
  for (int failAt : {-1, 0, 1, 2}) {
    SCOPED_TRACE(failAt);
    auto platform = std::make_shared<Platform>();
    auto updater = std::make_shared<ScriptedUpdater>();
    updater->failAt = failAt;
    platform->autoUpdater = updater;
    EXPECT_NO_THROW(wait(Updater::init(platform, settings)));
    // Steps after a failure are skipped.
    EXPECT_EQ(updater->calls, failAt < 0 ? all : all.mid(0, failAt + 1));
  }
}

TEST(Updater, CheckNowStartsAnInteractiveCheckEveryTime) {
  auto platform = std::make_shared<Platform>();
  auto updater = std::make_shared<ScriptedUpdater>();
  platform->autoUpdater = updater;
  wait(Updater::init(platform, Settings()));
  wait(Updater::checkNow(platform));
  wait(Updater::checkNow(platform));
  // init has already left three entries, feed, interval and background, so the interactive checks
  // start at index 3.
  EXPECT_EQ(updater->calls.mid(3), (QStringList{"interactive", "interactive"}));
  updater->failAt = 3;
  EXPECT_THROW(wait(Updater::checkNow(platform)), UpdateCheckError);  // reaches the caller
}

TEST(Updater, RealUpdaterAgainstTheProductSite) {
  // Atomic because the handler runs on a thread of the HTTP server while the test reads the count.
  std::atomic<int> fetches{0};
  QFile fixture(QStringLiteral(KAVRO_TEST_DATA "/appcast/sparkle1-attributes.xml"));
  ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
  const std::string feed = fixture.readAll().toStdString();
  Loopback site;  // after what its handler uses, so it stops first
  site.server.Get("/update/appcast-macos.xml", [&](const httplib::Request&, httplib::Response& res) {
    ++fetches;
    res.set_content(feed, "application/rss+xml");
  });
  site.start();
  Settings settings;
  settings.productSite = site.url();

  auto platform = std::make_shared<Platform>();
  // The feed's newest is 0.10.0 build 10. As plain text both numbers would sort below 0.9.0 and 9,
  // so the update is found only if they are compared as numbers.
  platform->packageInfo = {QStringLiteral("KAVROFerrow"), QStringLiteral("0.9.0"), QStringLiteral("9")};
  auto updater = std::make_shared<AppcastUpdater>(platform->packageInfo);
  int found = 0;
  updater->setOnUpdateFound([&](const UpdateCheckResult&) { ++found; });
  platform->autoUpdater = updater;

  wait(Updater::init(platform, settings));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(found, 1);
  const UpdateCheckResult result = wait(Updater::checkNow(platform));
  EXPECT_TRUE(result.updateAvailable);
  EXPECT_EQ(result.newest->displayVersion(), u"0.10.0 (10)");
  EXPECT_EQ(fetches, 2);

  // With the site gone, init stays quiet and checkNow reports.
  Settings nowhere;
  // The loopback server is still running here; only the feed address changes. checkNow takes no
  // settings, so its failure also shows that it uses the address the latest init set.
  nowhere.productSite = QUrl(QStringLiteral("http://127.0.0.1:1"));
  EXPECT_NO_THROW(wait(Updater::init(platform, nowhere)));
  EXPECT_THROW(wait(Updater::checkNow(platform)), UpdateCheckError);
}

TEST(SettingsTest, EnvironmentMovesEachAddress) {
  const char* names[] = {"KAVRO_SERVER", "KAVRO_API_BASE", "KAVRO_PANEL_BASE", "KAVRO_ACCOUNT_SITE",
                         "KAVRO_PRODUCT_SITE"};
  for (const char* name : names) qunsetenv(name);
  const Settings defaults = Settings::fromEnvironment();
  EXPECT_EQ(defaults.apiBase, QUrl(QStringLiteral("http://127.0.0.1:8787")));
  EXPECT_EQ(defaults.updateFeed(), QUrl(QStringLiteral("http://127.0.0.1:8787/update/appcast-macos.xml")));

  // Naming the API alone names its service: the others follow its origin.
  qputenv("KAVRO_API_BASE", "https://api.kavro.example/base");
  qputenv("KAVRO_PANEL_BASE", "");  // empty: as if unset
  qputenv("KAVRO_PRODUCT_SITE", "https://kavro.example/");
  const Settings moved = Settings::fromEnvironment();
  EXPECT_EQ(moved.apiBase, QUrl(QStringLiteral("https://api.kavro.example/base")));
  // Only the origin of the API address carries over; the /base path stays with apiBase.
  EXPECT_EQ(moved.panelBase, QUrl(QStringLiteral("https://api.kavro.example")));
  EXPECT_EQ(moved.accountSite, QUrl(QStringLiteral("https://api.kavro.example")));
  EXPECT_EQ(moved.updateFeed(), QUrl(QStringLiteral("https://kavro.example/update/appcast-macos.xml")));

  // KAVRO_SERVER moves all four; each variable still moves its own.
  qputenv("KAVRO_SERVER", "https://one.example");
  const Settings server = Settings::fromEnvironment();
  // A variable of its own comes first, then KAVRO_SERVER, then the API's origin. The panel's
  // variable is still set but empty, so the panel falls through to KAVRO_SERVER.
  EXPECT_EQ(server.apiBase, QUrl(QStringLiteral("https://api.kavro.example/base")));
  EXPECT_EQ(server.panelBase, QUrl(QStringLiteral("https://one.example")));
  EXPECT_EQ(server.accountSite, QUrl(QStringLiteral("https://one.example")));
  EXPECT_EQ(server.productSite, QUrl(QStringLiteral("https://kavro.example/")));

  // One address without a scheme, one with a scheme that is not accepted, one without a host.
  for (const char* bad : {"api.kavro.example", "ftp://kavro.example", "https://"}) {
    for (const char* name : {"KAVRO_ACCOUNT_SITE", "KAVRO_SERVER"}) {
      qputenv(name, bad);
      EXPECT_THROW(Settings::fromEnvironment(), std::invalid_argument) << name << " " << bad;
      // Puts back a valid value, so the next round can fail only because of the variable it sets.
      qputenv(name, "https://one.example");
    }
  }
  // The environment belongs to the whole process, so later tests in it would inherit these values.
  for (const char* name : names) qunsetenv(name);
}
