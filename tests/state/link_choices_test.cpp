/*
 * Pins the link options a person can choose and the words that describe them. The same expiry
 * lives and download limits are tested as lists of choices and as command-line words, then checked
 * against the features a plan announces, and last read back as text from a record. An empty
 * optional carries meaning here: the plan's own life, no limit on downloads, or no missing
 * feature.
 */
#include "link_choices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kavro;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(LinkChoices, ExpiryOffersOnlyLivesShorterThanThePlansThenThePlansOwn) {
  using Choices = QList<ExpiryChoice>;
  // A fixed life equal to the plan's is dropped in favour of the last entry, which has no number:
  // at 259200 s "3 days" appears once, without a value. A life of 5400 s is not a whole number of
  // hours and reads as 90 minutes.
  const std::vector<std::pair<std::chrono::seconds, Choices>> cases = {
      {604800s, {{"1 hour", 3600}, {"1 day", 86400}, {"3 days", 259200}, {"7 days", std::nullopt}}},
      {259200s, {{"1 hour", 3600}, {"1 day", 86400}, {"3 days", std::nullopt}}},
      {172800s, {{"1 hour", 3600}, {"1 day", 86400}, {"2 days", std::nullopt}}},
      {3600s, {{"1 hour", std::nullopt}}},
      {5400s, {{"1 hour", 3600}, {"90 minutes", std::nullopt}}},
  };
  for (const auto& [life, expected] : cases)
    EXPECT_EQ(expiryChoices(life), expected) << life.count();
}

TEST(LinkChoices, DownloadsOfferTheFixedCountsThenUnlimited) {
  const QList<DownloadChoice> expected = {{"1 download", 1},   {"2 downloads", 2},
                                          {"5 downloads", 5},  {"10 downloads", 10},
                                          {"20 downloads", 20}, {"Unlimited", std::nullopt}};
  EXPECT_EQ(downloadChoices(), expected);
}

TEST(LinkChoices, CommandLineWordsReadAsTheirSecondsOrCounts) {
  EXPECT_EQ(expiryFromWord("1h", 604800s), 3600);
  EXPECT_EQ(expiryFromWord("1d", 604800s), 86400);
  EXPECT_EQ(expiryFromWord("3d", 604800s), 259200);
  EXPECT_EQ(expiryFromWord("max", 604800s), std::nullopt);
  EXPECT_EQ(expiryFromWord("max", 3600s), std::nullopt);
  // Words match exactly, so a capital, a trailing space or bare seconds are refused.
  for (const char* bad : {"2d", "1H", "", "3600", "max "})
    EXPECT_THROW(expiryFromWord(bad, 604800s), std::invalid_argument) << bad;
  // As long as the plan's own life or longer: the service would refuse it.
  try {
    // 259200 s is more than the plan's 86400 s, and the message has to name the longest life
    // allowed.
    expiryFromWord("3d", 86400s);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("1 day at most"));
  }

  EXPECT_EQ(downloadsFromWord("1"), 1);
  EXPECT_EQ(downloadsFromWord("1000"), 1000);
  // The range is 1 to 1000, in digits only. The last word does not fit a 32-bit int and must be
  // refused, not wrapped into range.
  for (const char* bad : {"0", "1001", "-1", "+2", " 2", "2.0", "two", "", "99999999999"})
    EXPECT_THROW(downloadsFromWord(bad), std::invalid_argument) << bad;
}

TEST(LinkChoices, AnOptionTheServiceDoesNotAnnounceIsRefusedWithItsName) {
  PlanInfo plan;
  const SendOptions none;
  SendOptions all;
  all.link = {3600, 2};
  all.password = QStringLiteral("pw");
  EXPECT_FALSE(missingFeature(none, plan, "svc"));

  struct Case {
    QStringList features;
    const char* named;  // absent (nullptr): every chosen option is offered
  };
  // Features are checked in the order expiry, download limit, password, and the first one missing
  // is named. No chosen option needs "download-stats": the last row passes without it.
  const std::vector<Case> cases = {
      {{}, "links that expire sooner"},
      {{"expiry"}, "a limit on downloads"},
      {{"expiry", "download-limit", "download-stats"}, "passwords"},
      {{"expiry", "download-limit", "password"}, nullptr},
  };
  for (const auto& c : cases) {
    plan.features = c.features;
    const auto missing = missingFeature(all, plan, "files.example:8443");
    if (!c.named) {
      EXPECT_FALSE(missing) << missing->toStdString();
      continue;
    }
    // Stops the test here, because the next lines read the value.
    ASSERT_TRUE(missing) << c.named;
    EXPECT_THAT(missing->toStdString(), HasSubstr(c.named));
    EXPECT_THAT(missing->toStdString(), HasSubstr("files.example:8443"));
  }
}

TEST(LinkChoices, CountsReadAsDownloadedAndLeft) {
  struct Case {
    std::optional<int> maxDownloads;
    std::optional<DownloadCounts> counts;
    const char* words;
  };
  // The number shown is the downloads started, not completed: 2 and 1 read "downloaded 2×". Until
  // counts arrive, the record's own limit is shown as what is left.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {5, std::nullopt, "5 downloads left"},
      {1, std::nullopt, "1 download left"},
      {std::nullopt, DownloadCounts{0, 0, std::nullopt, std::nullopt, false}, "not downloaded yet"},
      {std::nullopt, DownloadCounts{2, 1, std::nullopt, std::nullopt, false}, "downloaded 2×"},
      {2, DownloadCounts{1, 0, 2, 1, false}, "downloaded 1× · 1 download left"},
      {5, DownloadCounts{3, 3, 5, 2, false}, "downloaded 3× · 2 downloads left"},
      {1, DownloadCounts{1, 1, 1, 0, true}, "downloaded 1× · no downloads left"},
  };
  for (const auto& c : cases) {
    TransferRecord r;
    r.maxDownloads = c.maxDownloads;
    r.downloads = c.counts;
    EXPECT_EQ(downloadWords(r), QString::fromUtf8(c.words)) << c.words;
  }

  TransferRecord r;
  EXPECT_EQ(chosenWords(r), "");
  r.maxDownloads = 1;
  EXPECT_EQ(chosenWords(r), "1 download");
  r.maxDownloads = 10;
  r.password = true;
  EXPECT_EQ(chosenWords(r), "10 downloads · password");
}
