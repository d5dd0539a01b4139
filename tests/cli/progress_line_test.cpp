// How ferrow shows a running upload: one line that fits the terminal, and without a
// terminal a line now and then rather than one per part.

#include "progress_line.h"

#include <gtest/gtest.h>

using namespace kavro;
using namespace kavro::cli;
using namespace std::chrono;

namespace {

constexpr qint64 MiB = 1 << 20;

LiveProgress uploading(qint64 sent, qint64 total, double speed = 0,
                       std::optional<seconds> eta = std::nullopt) {
  return {sent, total, speed, eta, TransferPhase::uploading};
}

TransfersState stateWith(const LiveProgress& p) {
  TransferRecord r;
  r.id = QStringLiteral("t1");
  r.size = p.total;
  r.chunkCount = static_cast<int>((p.total + 8 * MiB - 1) / (8 * MiB));
  TransfersState s;
  s.records = {r};
  s.progress.insert(r.id, p);
  return s;
}

}  // namespace

TEST(ProgressLine, FitsEveryWidthAndShowsNoDashesForWhatIsNotKnownYet) {
  struct Row {
    LiveProgress p;
    int columns;
    const char* line;
  };
  const Row rows[] = {
      {uploading(8 * MiB, 20 * MiB, 12.0 * MiB, seconds(1)), 120,
       "[###########-----------------]  40%  8.00 MB / 20.0 MB  12.0 MB/s  1s left"},
      // No bar where it does not fit, then no speed, then cut.
      {uploading(8 * MiB, 20 * MiB, 12.0 * MiB, seconds(1)), 60,
       " 40%  8.00 MB / 20.0 MB  12.0 MB/s  1s left"},
      {uploading(8 * MiB, 20 * MiB, 12.0 * MiB, seconds(1)), 30, " 40%  8.00 MB / 20.0 MB"},
      {uploading(8 * MiB, 20 * MiB, 12.0 * MiB, seconds(1)), 12, " 40%  8.00 "},
      // The start, before any speed is measured, and an empty file.
      {uploading(0, 20 * MiB), 120, "[----------------------------]   0%  0 B / 20.0 MB"},
      {uploading(0, 0), 120, "[############################] 100%  0 B / 0 B"},
      // A speed but no time left yet.
      {uploading(MiB, 20 * MiB, 2.0 * MiB), 60, "  5%  1.00 MB / 20.0 MB  2.00 MB/s"},
  };
  for (const auto& row : rows) {
    const QString line = ProgressLine::terminalLine(row.p, row.columns);
    EXPECT_EQ(line, QString::fromUtf8(row.line)) << row.columns;
    EXPECT_LT(line.size(), row.columns);
    EXPECT_FALSE(line.contains(u'\u2014'));
  }
}

TEST(ProgressLine, ATerminalRedrawsOneLineInPlace) {
  QString written;
  ProgressLine line(true, [&](const QString& t) { written += t; }, [] { return 50; });
  for (qint64 sent : {0LL, 8 * MiB, 16 * MiB, 20 * MiB})
    line.show(stateWith(uploading(sent, 20 * MiB, 10.0 * MiB, seconds(1))), "t1");
  line.finish();
  // The phase sentence, then every redraw on the same line, then one line break.
  EXPECT_EQ(written.count(u'\n'), 2);
  EXPECT_EQ(written.count(QStringLiteral("\r\033[K")), 4);
  for (const auto& drawn : written.split(QStringLiteral("\r\033[K")).mid(1))
    EXPECT_LT(drawn.trimmed().size(), 50);
}

// 300 MiB in 38 parts, one every half second: a line every five seconds, and the last.
TEST(ProgressLine, WithoutATerminalALineEveryFewSecondsAndTheLast) {
  QStringList lines;
  qint64 now = 0;
  ProgressLine line(false, [&](const QString& t) { lines << t; }, {}, [&] { return now; });
  const qint64 total = 300 * MiB;
  line.show(stateWith(uploading(0, total)), "t1");
  for (int part = 1; part <= 38; ++part) {
    now += 500;
    line.show(stateWith(uploading(std::min<qint64>(part * 8 * MiB, total), total, 16.0 * MiB,
                                  seconds(3))),
              "t1");
  }
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines.first().startsWith(QStringLiteral("Uploading 300 MB in 38 encrypted parts")));
  // 19 s of upload: lines at 5, 10, 15 s and the last one.
  EXPECT_EQ(lines.size(), 1 + 4) << lines.join(u'|').toStdString();
  EXPECT_TRUE(lines.last().startsWith(QStringLiteral("100%  300 MB / 300 MB")));
}

TEST(ProgressLine, APhaseChangeIsAlwaysSaid) {
  QStringList lines;
  ProgressLine line(false, [&](const QString& t) { lines << t; }, {}, [] { return 0; });
  auto state = stateWith(uploading(0, 10));
  for (auto phase : {TransferPhase::hashing, TransferPhase::creating, TransferPhase::uploading,
                     TransferPhase::finishing}) {
    state.progress["t1"].phase = phase;
    line.show(state, "t1");
  }
  EXPECT_EQ(lines, (QStringList{"Fingerprinting the file…\n", "Creating the transfer…\n",
                                "Uploading 10 B in 1 encrypted part…\n", "Finishing…\n"}));
}
