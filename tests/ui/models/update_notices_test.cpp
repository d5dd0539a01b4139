// The update notices: what a check's outcome says, and the real appcast updater against
// the reference service's feed (a newer version, up to date, and a feed that cannot be read).

#include "app_fixture.h"
#include "reference_service.h"
#include "update_notices.h"
#include "updater.h"

#include <QSignalSpy>
#include <QTemporaryDir>

using namespace kavro;
using namespace kavro::test;
using namespace kavro::ui;

namespace {

// Checks the wording of notices on hand-made results, then has an AppcastUpdater read a feed and
// looks at the notice that comes out. The flow tests vary the installation and not the feed: the
// feed's build 1 is newer to build 0 and current to build 1. A notices object must be attached
// before checkNow(), and before Updater::init when the start-up check's finding is what it should
// show. The timing test needs no updater and hands notices straight to show().
UpdateCheckResult result(bool newer) {
  UpdateCheckResult r;
  r.current = {"KAVROFerrow", "0.1.0", "1"};
  AppcastItem item;
  item.version = newer ? "2" : "1";
  item.shortVersion = newer ? "0.2.0" : "0.1.0";
  item.downloadUrl = QUrl("https://apps.example.com/KAVROFerrow-0.2.0.zip");
  r.newest = item;
  r.updateAvailable = newer;
  return r;
}

}  // namespace

TEST(UpdateNoticeText, EachOutcome) {
  const UpdateNotice available{UpdateNoticeKind::available,
                               "KAVROFerrow 0.2.0 (2) is available. You have 0.1.0 (1).",
                               "Download", QUrl("https://apps.example.com/KAVROFerrow-0.2.0.zip")};
  // The second argument tells whether the user asked for the check. A newer version is announced
  // in the same words either way; the argument matters when there is none.
  EXPECT_EQ(updateNotice(result(true), true), available);
  EXPECT_EQ(updateNotice(result(true), false), available);
  EXPECT_EQ(updateNotice(result(false), true),
            (UpdateNotice{UpdateNoticeKind::upToDate,
                          "You are up to date: KAVROFerrow 0.1.0 (1) is the newest version.",
                          "", QUrl()}));
  // A quiet check that found nothing says nothing.
  EXPECT_EQ(updateNotice(result(false), false).kind, UpdateNoticeKind::none);

  // The exception's type picks the wording: an UpdateCheckError's text is shown as it is, while
  // another exception's text gets a lead-in saying what failed.
  EXPECT_EQ(updateFailure(std::make_exception_ptr(UpdateCheckError("No update feed is set."))).text,
            "No update feed is set.");
  EXPECT_EQ(updateFailure(std::make_exception_ptr(std::runtime_error("disk full"))).text,
            "Could not check for updates: disk full");
}

class UpdateFlow : public ::testing::Test {
 protected:
  // The service offers 0.1.0 (1); build is what this "installation" is.
  std::shared_ptr<Platform> platform(const QString& build, const QString& feedBase) {
    auto p = std::make_shared<Platform>();
    p->packageInfo = {"KAVROFerrow", "0.0." + build, build};
    // Built from packageInfo, which therefore has to be filled in first.
    p->autoUpdater = std::make_shared<AppcastUpdater>(p->packageInfo);
    Settings settings;
    settings.productSite = QUrl(feedBase);
    // Waited for, so the start-up check is over before the caller attaches anything.
    wait(Updater::init(p, settings));
    return p;
  }

  QTemporaryDir dir;
  // Declared after dir because its initializer uses dir's path, and members are constructed in
  // declaration order.
  ReferenceService service{dir.path()};
};

TEST_F(UpdateFlow, CheckNowTellsOfANewerVersionOrThatThereIsNone) {
  UpdateNotices older;
  older.attach(platform("0", service.base()));
  older.checkNow();
  // checkNow() returns with the check still running; its outcome arrives through the event loop.
  EXPECT_TRUE(older.checking());
  waitUntil([&] { return older.shown(); });
  EXPECT_EQ(older.kind(), "available");
  EXPECT_EQ(older.actionLabel(), "Download");
  EXPECT_TRUE(older.text().startsWith("KAVROFerrow 0.1.0"));
  older.dismiss();
  EXPECT_FALSE(older.shown());

  UpdateNotices current;
  // This installation is 0.0.1 (1) and the feed offers 0.1.0 (1). It counts as up to date, so the
  // build number decides and not the version shown to people.
  current.attach(platform("1", service.base()));
  current.checkNow();
  waitUntil([&] { return current.shown(); });
  EXPECT_EQ(current.kind(), "upToDate");
}

TEST_F(UpdateFlow, ABackgroundCheckThatFindsANewerVersionShowsIt) {
  UpdateNotices notices;
  auto p = std::make_shared<Platform>();
  p->packageInfo = {"KAVROFerrow", "0.0.0", "0"};
  p->autoUpdater = std::make_shared<AppcastUpdater>(p->packageInfo);
  notices.attach(p);  // the window exists before the start-up check runs
  Settings settings;
  settings.productSite = QUrl(service.base());
  wait(Updater::init(p, settings));
  // No further wait: the notice is already up when init has finished.
  EXPECT_EQ(notices.kind(), "available");
}

TEST_F(UpdateFlow, AFailedCheckSaysWhy) {
  UpdateNotices notices;
  notices.attach(platform("0", "http://127.0.0.1:9"));
  notices.checkNow();
  waitUntil([&] { return notices.shown(); });
  EXPECT_EQ(notices.kind(), "failed");
  // Only the start is compared, since the cause of the failure follows it; the whole text is
  // printed if the check fails.
  EXPECT_TRUE(notices.text().startsWith("Could not check for updates at http://127.0.0.1:9"))
      << notices.text().toStdString();
  EXPECT_EQ(notices.actionLabel(), "");
}

// What only informs goes by itself; the offer of a newer version stays.
TEST(UpdateNoticesTimeout, InformingNoticesGoByThemselvesOffersStay) {
  const auto shownFor = std::chrono::milliseconds(150);
  // The display time is passed in to keep the test short.
  UpdateNotices notices(nullptr, shownFor);
  for (const auto kind : {UpdateNoticeKind::upToDate, UpdateNoticeKind::failed}) {
    notices.show({kind, "words", "", QUrl()});
    EXPECT_TRUE(notices.shown());
    QElapsedTimer clock;
    clock.start();
    waitUntil([&] { return !notices.shown(); }, 5000);
    // The clock starts just after show() and a timer may fire slightly early, so 140 ms is
    // accepted for 150.
    EXPECT_GE(clock.elapsed(), shownFor.count() - 10);
  }
  notices.show({UpdateNoticeKind::available, "KAVROFerrow 0.2", "Download", QUrl("https://x")});
  // Events are processed for 600 ms, four times the display time, so a timer that closed offers as
  // well would have fired by then.
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 4 * shownFor.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_TRUE(notices.shown());
}
