/*
 * Checks two pure functions behind the sidebar: the text of the in-progress count and the contents
 * of the plan card. Both tests walk a table of inputs and expected texts, and no window, engine or
 * service is involved. A new case is a new row.
 */
#include "shell_model.h"

#include "icons.h"

#include <gtest/gtest.h>

using namespace kavro;
using namespace kavro::ui;

namespace {

// The id comes from the status, so records of equal status share one. The row expecting 12
// therefore also shows that records are counted, not distinct ids.
TransferRecord record(TransferStatus status) {
  TransferRecord r;
  r.id = QStringLiteral("id-%1").arg(static_cast<int>(status));
  r.status = status;
  return r;
}

TEST(SidebarCount, CountsPreparingAndUploadingOnlyAndNeverShowsZero) {
  using S = TransferStatus;
  struct Row {
    QList<S> statuses;
    const char* count;
  };
  const Row rows[] = {
      {{}, ""},
      {{S::paused, S::failed, S::ready, S::revoked, S::expired}, ""},
      {{S::uploading}, "1"},
      {{S::preparing, S::uploading, S::paused, S::failed}, "2"},
      {{S::uploading, S::uploading, S::uploading, S::uploading, S::uploading, S::uploading,
        S::uploading, S::uploading, S::uploading, S::uploading, S::preparing, S::preparing},
       "12"},
  };
  for (const auto& row : rows) {
    QList<TransferRecord> records;
    for (S s : row.statuses) records << record(s);
    // The list's size identifies a failing row, which works because the sizes 0, 5, 1, 4 and 12
    // all differ.
    EXPECT_EQ(inProgressCount(records), QString::fromUtf8(row.count)) << row.statuses.size();
  }
}

TEST(PlanCard, ThreeForms) {
  // Only the host of this address appears in the expected renew link; the scheme and path are left
  // out.
  const QUrl site(QStringLiteral("https://halcyra.example/account"));
  const Icons icons;

  Account plus;
  plus.email = QStringLiteral("a@example.com");
  plus.plan = PlanInfo{};
  plus.plan->plan = QStringLiteral("plus");
  // Stops the test before the table, as the Plus row would mean nothing with a wrong account.
  ASSERT_TRUE(plus.isPlus()) << "the test's Plus account must count as Plus";
  Account freeSignedIn;
  // Signed in means an email without a plan here, which sets this account apart from the
  // signed-out one: same label, icon and limits, but another link and no sign-in.
  freeSignedIn.email = QStringLiteral("a@example.com");
  const Account& signedOut = Account::signedOut();

  struct Row {
    const char* form;
    Account account;
    const char* label;
    QString icon;
    const char* line;
    const char* link;
    bool opensSignIn;
  };
  const Row rows[] = {
      {"Plus", plus, "PLUS", icons.verified, "50 GB per transfer · 30 days", "", false},
      {"Free, signed in", freeSignedIn, "FREE", icons.lock, "2 GB per transfer · 7 days",
       "Renew at halcyra.example →", false},
      {"signed out", signedOut, "FREE", icons.lock, "2 GB per transfer · 7 days",
       "Sign in with Halcyra →", true},
  };
  for (const auto& row : rows) {
    const PlanCardForm form = planCard(row.account, site);
    // Expected texts hold characters such as the dot and arrow, so they are decoded as UTF-8.
    EXPECT_EQ(form.label, QString::fromUtf8(row.label)) << row.form;
    EXPECT_EQ(form.icon, row.icon) << row.form;
    EXPECT_EQ(form.line, QString::fromUtf8(row.line)) << row.form;
    EXPECT_EQ(form.link, QString::fromUtf8(row.link)) << row.form;
    EXPECT_EQ(form.opensSignIn, row.opensSignIn) << row.form;
  }
}

}  // namespace
