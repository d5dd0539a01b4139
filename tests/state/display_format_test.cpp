/*
 * Pins the exact text the display functions give for sizes, rates, expiry times, durations and ISO
 * times. Most tests compare fixed inputs with fixed words, and the looped tables stream the input
 * into the failure message so that a bad row names itself. The expiry test passes its own "now"
 * and so does not depend on the clock. The ISO time test changes the TZ variable of the whole
 * process and has to put it back before it ends.
 */
#include "display_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

using namespace kavro;
using namespace std::chrono;

TEST(Format, BytesTable) {
  struct Case {
    qint64 n;
    const char* text;
  };
  // Decimals shrink as the number grows: 1536 / 1024 reads 1.50, ten units read 10.0 and a hundred
  // read 100.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {10 * 1024, "10.0 KB"},
      {100 * 1024, "100 KB"},
      {(1LL << 20) - 1, "1024 KB"},  // 1023.999 rounds up without changing unit
      {1LL << 20, "1.00 MB"},
      {5LL << 40, "5.00 TB"},
      {2LL << 50, "2048 TB"},  // no unit above TB
  };
  for (const auto& c : cases) EXPECT_EQ(fmtBytes(c.n), QString::fromUtf8(c.text)) << c.n;
}

TEST(Format, BytesOfRealsBelowAKilobyteKeepTheirShortestForm) {
  EXPECT_EQ(fmtBytes(512.5), "512.5 B");
  EXPECT_EQ(fmtBytes(512.0), "512.0 B");
  EXPECT_EQ(fmtBytes(0.1), "0.1 B");
  EXPECT_EQ(fmtBytes(2048.0), "2.00 KB");
}

TEST(Format, RateTable) {
  EXPECT_EQ(fmtRate(0), "\u2014");
  EXPECT_EQ(fmtRate(-5), "\u2014");
  EXPECT_EQ(fmtRate(2 * 1024.0), "2.00 KB/s");
  EXPECT_EQ(fmtRate(1.5 * std::pow(2.0, 20)), "1.50 MB/s");
}

TEST(Format, ExpiryTable) {
  const Timestamp now = Timestamp::fromIso("2026-12-15T12:00:00.000Z");
  struct Case {
    qint64 secondsAhead;
    const char* text;
  };
  // Minutes and hours are cut off, but days are rounded: 35 h 59 min stays at 35 hours, while 36 h
  // 1 min is 1.5007 days and reads 2.
  const Case cases[] = {
      {-1, "expired"},
      {90, "in a moment"},
      {30 * 60 + 30, "in 30 minutes"},
      {119 * 60 + 30, "in 119 minutes"},
      {2 * 3600 + 30, "in 2 hours"},
      {35 * 3600 + 59 * 60, "in 35 hours"},
      {36 * 3600 + 60, "in 2 days"},
      {7 * 86400, "in 7 days"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fmtExpiry(now.addSecs(c.secondsAhead), now), QString::fromUtf8(c.text))
        << c.secondsAhead;
}

TEST(Format, DurationTable) {
  EXPECT_EQ(fmtDuration(std::nullopt), "\u2014");
  EXPECT_EQ(fmtDuration(seconds(59)), "59s");
  EXPECT_EQ(fmtDuration(seconds(60)), "1m 0s");
  EXPECT_EQ(fmtDuration(minutes(59) + seconds(59)), "59m 59s");
  EXPECT_EQ(fmtDuration(hours(1)), "1h 0m");
  EXPECT_EQ(fmtDuration(hours(25) + minutes(1) + seconds(1)), "25h 1m");
  EXPECT_EQ(fmtDuration(milliseconds(59999)), "59s");  // truncated, not rounded
}

// Every time a program reads from `ferrow --json` has one form: local time with its offset,
// never "Z" and never without one.
TEST(Format, IsoTimeAlwaysCarriesTheLocalOffset) {
  const QByteArray saved = qgetenv("TZ");
  struct Row {
    const char* zone;
    const char* text;
  };
  const Row rows[] = {
      {"UTC", "2026-12-15T17:03:09+00:00"},
      {"Asia/Kolkata", "2026-12-15T22:33:09+05:30"},
      {"America/St_Johns", "2026-12-15T13:33:09-03:30"},
  };
  // 2026-12-15T17:03:09.250Z
  const Timestamp t{1797354189250000, true};
  for (const auto& row : rows) {
    qputenv("TZ", row.zone);
    // The C library may keep the old zone until tzset reads TZ again.
    tzset();
    EXPECT_EQ(isoTime(t), QString::fromLatin1(row.text)) << row.zone;
  }
  // A null array means TZ was unset, which differs from set but empty.
  if (saved.isNull())
    qunsetenv("TZ");
  else
    qputenv("TZ", saved);
  tzset();
}
