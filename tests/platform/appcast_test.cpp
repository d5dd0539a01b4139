/*
 * Checks the path from a feed's XML to an update notice: ordering version strings, parsing the
 * feed into items, picking the newest and comparing it with the installed build. The first tests
 * call these functions directly on fixture files. The later ones run an AppcastUpdater against a
 * loopback server that hands out the same fixtures, so the fetch and its errors are covered too.
 * An updater needs setFeedUrl() before a check can succeed. Its checks come in two kinds: an
 * interactive one answers through its result, a background one through a callback.
 */
#include "appcast.h"
#include "auto_updater.h"
#include "errors.h"
#include "loopback.h"
#include "wait.h"

#include <QFile>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <atomic>

using namespace kavro;

namespace {

// Throws when the file cannot be opened, as an empty array would look like a feed with broken
// content. KAVRO_TEST_DATA has to be a string literal, since it is joined to the next one at
// compile time.
QByteArray fixture(const char* name) {
  QFile f(QStringLiteral(KAVRO_TEST_DATA "/appcast/") + QLatin1String(name));
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error(std::string("missing fixture ") + name);
  return f.readAll();
}

PackageInfo build(const char* version, const char* number) {
  return {QStringLiteral("KAVROFerrow"), QLatin1String(version), QLatin1String(number)};
}

}  // namespace

// Cases from Sparkle's own comparator tests, each as older < newer.
TEST(CompareVersions, OrdersLikeSparkle) {
  // Number runs compare by value, so 1.9 < 1.10, and a letter suffix sorts before the plain
  // release, so 1.0b1 < 1.0. The last pair does not fit into 64 bits, so a comparison through
  // plain integers would fail it.
  const std::pair<const char*, const char*> ascending[] = {
      {"1.0", "1.1"},           {"1.1", "2.0"},           {"0.0.1", "0.1"},
      {".1", "0.0.1"},          {"1.0", "1.0.1"},         {"9", "10"},
      {"1.9", "1.10"},          {"1.5.5", "1.5.6a1"},     {"1.1.0b1", "1.1.0b2"},
      {"1.1.1b2", "1.1.2a1"},   {"1.0a1", "1.0b1"},       {"1.0b1", "1.0"},
      {"0.9", "1.0a1"},         {"1.0b", "1.0b2"},        {"1.0b9", "1.0b10"},
      {"1.0rc", "1.0"},         {"1.0pre1", "1.0"},       {"1.0 (1234)", "1.0 (1235)"},
      {"1.0b1 (1234)", "1.0 (1234)"},                     {"2.0.0.2429", "2.0.0.2430"},
      {"3.3 (5847)", "3.3.1b1 (5902)"},                   {"99999999999999999999", "100000000000000000000"},
  };
  // Each pair is tried both ways round, so a comparator that answers "less" to everything cannot
  // pass.
  for (const auto& [older, newer] : ascending) {
    EXPECT_LT(compareVersions(QLatin1String(older), QLatin1String(newer)), 0) << older << " < " << newer;
    EXPECT_GT(compareVersions(QLatin1String(newer), QLatin1String(older)), 0) << newer << " > " << older;
  }
  EXPECT_EQ(compareVersions(QStringLiteral("1.0"), QStringLiteral("1.0")), 0);
  // Leading zeros do not count: 05 and 5 are the same number.
  EXPECT_EQ(compareVersions(QStringLiteral("1.05"), QStringLiteral("1.5")), 0);
}

TEST(ParseAppcast, ReadsVersionsFromEnclosureAttributes) {
  const auto items = parseAppcast(fixture("sparkle1-attributes.xml"));
  ASSERT_EQ(items.size(), 2u);  // the item without a version is left out
  EXPECT_EQ(items[0].version, u"9");
  EXPECT_EQ(items[0].infoUrl, QUrl(QStringLiteral("https://kavro.example/notes/0.9.0.html")));
  const auto newest = newestItem(items);
  // The newest item is the second in the feed here, so taking the first one would fail.
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->version, u"10");  // 10 beats 9 by value, not as text
  EXPECT_EQ(newest->shortVersion, u"0.10.0");
  EXPECT_EQ(newest->displayVersion(), u"0.10.0 (10)");
  EXPECT_EQ(newest->length, 23456789);
  EXPECT_EQ(newest->downloadUrl,
            QUrl(QStringLiteral("https://kavro.example/download/KAVROFerrow-0.10.0.zip")));
}

TEST(ParseAppcast, VersionElementsWinOverAttributes) {
  const auto items = parseAppcast(fixture("sparkle2-elements.xml"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].version, u"2.0b1");  // not the enclosure's "1"
  const auto newest = newestItem(items);
  EXPECT_EQ(newest->version, u"2.0");    // a release beats its beta
  EXPECT_TRUE(newest->downloadUrl.isEmpty());
  // With no download of its own, the item sends the user to a web page instead.
  EXPECT_EQ(newest->whereToGet(), QUrl(QStringLiteral("https://kavro.example/kavroferrow")));
}

TEST(ParseAppcast, EmptyAndBrokenFeeds) {
  // A feed without items is valid and yields an empty list, from which newestItem() picks nothing.
  // Only text that cannot be parsed throws.
  EXPECT_TRUE(parseAppcast(fixture("empty.xml")).empty());
  EXPECT_FALSE(newestItem({}));
  EXPECT_THROW(parseAppcast(fixture("broken.xml")), FormatError);
  EXPECT_THROW(parseAppcast("not xml at all"), FormatError);
}

// Serves `feed` as it stands at each request, so a test can swap the content after the server has
// started. It must do so between checks, because the handler reads it on the server's thread
// without a lock.
class AppcastUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server.Get("/update/appcast-macos.xml", [this](const httplib::Request&, httplib::Response& res) {
      ++fetches;
      res.set_content(feed.toStdString(), "application/rss+xml");
    });
    server.start();
  }
  QUrl feedUrl() const { return server.url(QStringLiteral("/update/appcast-macos.xml")); }

  QByteArray feed = fixture("sparkle1-attributes.xml");
  // Atomic because the server's thread counts and the test's thread reads.
  std::atomic<int> fetches{0};
  Loopback server;  // last, so it stops before what its handler uses goes
};

TEST_F(AppcastUpdaterTest, InteractiveCheckSaysWhetherANewerBuildExists) {
  struct Case { const char* number; bool available; };
  // One below, equal to and one above the feed's newest build, 10. Only the lower one has an
  // update.
  for (const Case c : {Case{"9", true}, Case{"10", false}, Case{"11", false}}) {
    AppcastUpdater updater(build("0.9.0", c.number));
    test::wait(updater.setFeedUrl(feedUrl()));
    const UpdateCheckResult result = test::wait(updater.checkForUpdates(false));
    EXPECT_EQ(result.updateAvailable, c.available) << "build " << c.number;
    if (c.available)
      EXPECT_EQ(result.message(),
                u"KAVROFerrow 0.10.0 (10) is available; you have 0.9.0 (9). Get it at "
                u"https://kavro.example/download/KAVROFerrow-0.10.0.zip.");
    else
      EXPECT_TRUE(result.message().endsWith(u" is up to date.")) << result.message().toStdString();
  }
  EXPECT_EQ(fetches, 3);  // every check asks the feed again
}

TEST_F(AppcastUpdaterTest, BackgroundCheckTellsOnlyWhenAnUpdateIsFound) {
  int told = 0;
  for (const char* number : {"10", "3"}) {
    AppcastUpdater updater(build("0.1.0", number));
    updater.setOnUpdateFound([&](const UpdateCheckResult&) { ++told; });
    test::wait(updater.setFeedUrl(feedUrl()));
    test::wait(updater.checkForUpdates(true));
    // An interactive check answers through its result, not the background callback.
    test::wait(updater.checkForUpdates(false));
  }
  // Four checks run, but only the background check of build 3 may call back: build 10 is current,
  // and the interactive checks stay silent.
  EXPECT_EQ(told, 1);
}

TEST_F(AppcastUpdaterTest, FailuresAreUpdateCheckErrors) {
  // One updater goes through all the failures in turn, so each step also shows that the one before
  // left it usable.
  AppcastUpdater updater(build("0.1.0", "1"));
  EXPECT_THROW(test::wait(updater.checkForUpdates(false)), UpdateCheckError);  // no feed yet
  EXPECT_THROW(test::wait(updater.setFeedUrl(QUrl(QStringLiteral("file:///etc/passwd")))),
               std::invalid_argument);
  test::wait(updater.setFeedUrl(server.url(QStringLiteral("/missing.xml"))));
  EXPECT_THROW(test::wait(updater.checkForUpdates(false)), UpdateCheckError);  // 404
  feed = fixture("broken.xml");
  // Goes back from the missing page to the working address, so that this failure comes from the
  // XML and not from a 404.
  test::wait(updater.setFeedUrl(feedUrl()));
  EXPECT_THROW(test::wait(updater.checkForUpdates(false)), UpdateCheckError);
  EXPECT_THROW(test::wait(updater.setScheduledCheckInterval(std::chrono::seconds(0))),
               std::invalid_argument);
}
