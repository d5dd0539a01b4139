// The Settings page's model: the account card's forms, the Security and About lines before
// and after the engine has started, and the card following a sign-out.

#include "app_fixture.h"
#include "settings_model.h"

#include <QTemporaryDir>

using namespace kavro;
using namespace kavro::test;
using namespace kavro::ui;
using namespace std::chrono;

namespace {

// The account card takes its site from here, and the expected renew text shows only the host,
// "halcyra.example". Changing this address means changing that text as well.
const QUrl kAccountSite("https://halcyra.example");

// A missing plan means the user is signed in but the plan has not arrived yet, which the card
// shows as "checking". busy stands for a sign-out under way and must turn the sign-out button off
// whatever the plan is.
Account signedIn(std::optional<PlanInfo> plan, bool busy = false) {
  return {QString("ada@example.com"), std::move(plan), busy};
}

}  // namespace

TEST(AccountCard, EachFormOfTheAccount) {
  // The LL suffix matters: 2 << 30 does not fit a 32-bit int, while 2LL << 30 is 2,147,483,648
  // bytes.
  const PlanInfo free{"free", 2LL << 30, days(7)};
  // 50LL << 30 is 53,687,091,200 bytes and must read "50.0 GB", so a GB here is 1024 cubed. The
  // lifetime is 743 hours, which is 30 whole days with 23 hours left over; rounding to the nearest
  // day would wrongly give 31.
  const PlanInfo plus{"plus", 50LL << 30, days(30) + hours(23)};
  struct Case {
    const char* what;
    Account account;
    AccountCardKind kind;
    QString title, line, well;
    bool plus, spinner, signOut, strip;
  } cases[] = {
      {"signed out", Account::signedOut(), AccountCardKind::signedOut, "Free",
       "2 GB per transfer, links live 7 days, 3 active links. ", "person", false, false, false,
       false},
      {"plan not known yet", signedIn(std::nullopt), AccountCardKind::checking,
       "ada@example.com", "", "person", false, true, true, false},
      {"plan not known, signing out", signedIn(std::nullopt, true), AccountCardKind::checking,
       "ada@example.com", "", "person", false, true, false, false},
      {"free", signedIn(free), AccountCardKind::free, "ada@example.com", "", "person", false,
       false, true, true},
      // 30 days and 23 hours count as 30 days.
      {"plus", signedIn(plus), AccountCardKind::plus, "ada@example.com",
       "50.0 GB per transfer · links live 30 days · unlimited active links", "verified", true,
       false, true, false},
      {"plus, signing out", signedIn(plus, true), AccountCardKind::plus, "ada@example.com",
       "50.0 GB per transfer · links live 30 days · unlimited active links", "verified", true,
       false, false, false},
  };
  for (const auto& c : cases) {
    // The checks below do not stop at a failure, so the trace is what tells which account form a
    // failed line belongs to.
    SCOPED_TRACE(c.what);
    const AccountCardView v = accountCard(c.account, kAccountSite);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.title, c.title);
    EXPECT_EQ(v.line, c.line);
    EXPECT_EQ(v.wellIcon, c.well);
    EXPECT_EQ(v.plus, c.plus);
    EXPECT_EQ(v.spinner, c.spinner);
    EXPECT_EQ(v.signOutEnabled, c.signOut);
    EXPECT_EQ(v.renewStrip, c.strip);
    // Only the free plan has the strip. Every other form must give an empty text, not just a
    // hidden one.
    EXPECT_EQ(v.renewText, c.strip ? "Subscribe or renew at halcyra.example — Plus switches on "
                                     "here within minutes."
                                   : "");
  }
}

TEST(SettingsLines, ValuesNotesAndActionsBeforeAndAfterTheEngine) {
  const QUrl product("https://apps.example.com/ferrow");
  // No cipher library name is passed here, which is the state before the engine has started.
  const auto before = securityLines(std::nullopt, QUrl("https://api.example.com"));
  // A fatal check, because the lines below index into the list and would read past its end if it
  // were shorter.
  ASSERT_EQ(before.size(), 3);
  // The cipher is known from the start; the ellipsis holds the place of the library name until the
  // engine can supply it.
  EXPECT_EQ(before[0].value, "XChaCha20-Poly1305 · \u2026");
  EXPECT_EQ(before[1].value, "Secret Service");
  EXPECT_EQ(before[2].value, "api.example.com");
  for (const auto& line : before) EXPECT_EQ(line.action, LineAction::none) << line.title.toStdString();
  EXPECT_EQ(securityLines(QString("libsodium"), QUrl("http://127.0.0.1:8787"))[0].value,
            "XChaCha20-Poly1305 · libsodium");
  // Only "https://" is taken off: a plain-http address shows whole.
  EXPECT_EQ(securityLines(std::nullopt, QUrl("http://127.0.0.1:8787"))[2].value,
            "http://127.0.0.1:8787");

  // An empty package info and a missing data folder are what the page has at first. The version
  // falls back to an ellipsis, and the folder line offers no action because there is no folder to
  // open yet.
  const auto noEngine = aboutLines(versionLine({}), std::nullopt, product);
  ASSERT_EQ(noEngine.size(), 4);
  EXPECT_EQ(noEngine[0].value, "\u2026");
  EXPECT_EQ(noEngine[1].action, LineAction::checkNow);
  EXPECT_EQ(noEngine[2].note, "");
  EXPECT_EQ(noEngine[2].action, LineAction::none);
  // The value keeps the path of the product site and drops the scheme, while the note below names
  // the host alone.
  EXPECT_EQ(noEngine[3].value, "apps.example.com/ferrow");
  EXPECT_EQ(noEngine[3].note, "Receiving works in any browser at apps.example.com.");
  EXPECT_EQ(noEngine[3].action, LineAction::openWebsite);

  // versionLine joins the version and the build number, so "0.1.0" and "7" become "0.1.0 (7)".
  const auto started = aboutLines(versionLine({"KAVROFerrow", "0.1.0", "7"}),
                                  QString("/home/ada/.local/share/KAVROFerrow"), product);
  EXPECT_EQ(started[0].value, "0.1.0 (7)");
  EXPECT_TRUE(started[0].note.startsWith("Format v1 · "));
  EXPECT_EQ(started[2].note, "/home/ada/.local/share/KAVROFerrow");
  EXPECT_EQ(started[2].action, LineAction::openDataFolder);
}

TEST(SettingsModelFlow, LinesFillInOnceTheEngineRunsAndTheCardFollowsTheAccount) {
  // Declared before the app so that it is destroyed after it: the folder must outlive whatever
  // still uses files in it. The model comes last and so goes first, before the providers it is
  // attached to.
  QTemporaryDir dir;
  App app(dir.filePath("data"), std::make_shared<MemoryStorage>(), "http://127.0.0.1:9");
  SettingsModel model;
  model.attach(app.account(), app.providers->engineProvider(), app.providers->settings(),
               {"KAVROFerrow", "0.1.0", "7"}, nullptr);
  // attach returns before the engine is running. The data folder's note is empty until then, so
  // its filling in is the sign that the engine's values can be read; checking the cipher line
  // without this wait could still meet the ellipsis.
  waitUntil([&] { return !model.about()[2].note.isEmpty(); });
  EXPECT_EQ(model.about()[2].note, app.dataFolder());
  EXPECT_EQ(model.about()[0].value, "0.1.0 (7)");
  const auto engine = app.providers->engineProvider().result();
  // The expected name is taken from the running engine, so the test holds whichever library
  // provides the cipher.
  EXPECT_EQ(model.security()[0].value, "XChaCha20-Poly1305 · " + engine->aead()->name());
  EXPECT_EQ(model.accountForm(), "signedOut");
}
