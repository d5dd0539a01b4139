/*
 * Checks the plain functions behind the small widgets, without loading any QML: file icons, status
 * pills, progress fill, shimmer position and the choice of mark image. Most cases are tables of
 * input and expected result, with the edges of each range among the rows.
 */
#include "file_icon.h"
#include "icons.h"
#include "widgets.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kavro;
using namespace kavro::ui;

namespace {

TEST(FileIcon, LastExtensionInLowerCaseChoosesTheKind) {
  struct Row {
    const char* name;
    FileIconKind kind;
  };
  // Only the part after the last dot counts: a.tar.gz is judged by gz, and archive.zip.bak by bak,
  // which makes it generic despite the zip. No dot, nothing after the dot and an empty name are
  // generic too.
  const Row rows[] = {
      {"x.JPG", FileIconKind::image},         {"a.tar.gz", FileIconKind::archive},
      {"noext", FileIconKind::generic},       {"trailing.", FileIconKind::generic},
      {"holiday.HeIc", FileIconKind::image},  {"clip.webm", FileIconKind::film},
      {"song.m4a", FileIconKind::music},      {"disk.dmg", FileIconKind::archive},
      {"report.pdf", FileIconKind::pdf},      {"notes.md", FileIconKind::text},
      {"sheet.numbers", FileIconKind::table}, {"deck.key", FileIconKind::slideshow},
      {"archive.zip.bak", FileIconKind::generic}, {".bashrc", FileIconKind::generic},
      {"", FileIconKind::generic},
  };
  for (const auto& row : rows) EXPECT_EQ(fileIcon(QString::fromUtf8(row.name)), row.kind) << row.name;
}

TEST(FileIcon, EveryKindHasItsOwnOutlinedIcon) {
  QSet<QString> names;
  for (auto kind : {FileIconKind::image, FileIconKind::film, FileIconKind::music,
                    FileIconKind::archive, FileIconKind::pdf, FileIconKind::text,
                    FileIconKind::table, FileIconKind::slideshow, FileIconKind::generic})
    names.insert(Icons::of(kind));
  // The set drops duplicates, so two kinds sharing an icon would leave fewer than nine names. A
  // new kind has to be added to the list and to this number.
  EXPECT_EQ(names.size(), 9);
  EXPECT_EQ(Icons::forFile(QStringLiteral("x.JPG")), QStringLiteral("image"));
}

TEST(StatusPill, LabelAndColourOfEveryStatus) {
  struct Row {
    TransferStatus status;
    const char* label;
    StatusRole role;
  };
  const Row rows[] = {
      {TransferStatus::preparing, "Preparing", StatusRole::primary},
      {TransferStatus::uploading, "Uploading", StatusRole::primary},
      {TransferStatus::paused, "Paused", StatusRole::muted},
      {TransferStatus::ready, "Live", StatusRole::success},
      {TransferStatus::failed, "Failed", StatusRole::error},
      {TransferStatus::revoked, "Revoked", StatusRole::muted},
      {TransferStatus::expired, "Expired", StatusRole::muted},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(statusPill(row.status).label, QString::fromUtf8(row.label));
    EXPECT_EQ(statusPill(row.status).role, row.role) << row.label;
  }
  // QML hands over stored names; an unknown one shows nothing rather than failing.
  EXPECT_EQ(Widgets::statusLabel(QStringLiteral("ready")), QStringLiteral("Live"));
  EXPECT_EQ(Widgets::statusRole(QStringLiteral("expired")), QStringLiteral("mutedText"));
  EXPECT_EQ(Widgets::statusLabel(QStringLiteral("bogus")), QString());
}

TEST(GradientProgress, FillIsClampedToTheTrack) {
  struct Row {
    double value, fill;
  };
  // NaN needs a row of its own: it compares false with everything, so an ordinary clamp could let
  // it through. It must count as no progress, while infinity fills the track.
  const Row rows[] = {{-0.5, 0}, {0, 0}, {0.25, 0.25}, {1, 1}, {1.7, 1}, {NAN, 0}, {INFINITY, 1}};
  for (const auto& row : rows) EXPECT_DOUBLE_EQ(progressFill(row.value), row.fill) << row.value;
}

TEST(Shimmer, BandSweepsFromTheLeftEndTo91PercentOfTheTrack) {
  const double track = 500, band = 150;
  EXPECT_DOUBLE_EQ(shimmerAlignment(0), -1);
  EXPECT_DOUBLE_EQ(alignedLeft(shimmerAlignment(0), track, band), 0);
  // With a track of 500 the left edge ends at 455, so the band of 150 reaches to 605, past the
  // track's end. Half-way the edge is at 227.5.
  EXPECT_NEAR(alignedLeft(shimmerAlignment(1), track, band), 0.91 * track, 1e-9);
  // Linear: half-way through the period the band's left edge is half-way too.
  EXPECT_NEAR(alignedLeft(shimmerAlignment(0.5), track, band), 0.455 * track, 1e-9);
  EXPECT_DOUBLE_EQ(Widgets::shimmerLeft(0, track), 0);
}

TEST(Mark, SmallAssetUpTo64pxLargeAbove) {
  EXPECT_EQ(markAsset(28), QStringLiteral("assets/mark-64.png"));
  // 64 itself still takes the small image; 65 is the first size to take the large one.
  EXPECT_EQ(markAsset(64), QStringLiteral("assets/mark-64.png"));
  EXPECT_EQ(markAsset(65), QStringLiteral("assets/mark-256.png"));
}

}  // namespace
