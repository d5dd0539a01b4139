// When the desktop hears of a transfer: notifications on the transitions to ready or failed
// while the window is not active, "active" for the sleep inhibitor, the launcher's combined
// progress and how often it is sent.

#include "transfers_watch.h"

#include <gtest/gtest.h>

using namespace kavro;
using S = TransferStatus;

namespace {

TransferRecord rec(const QString& id, S status, qint64 size = 100, int done = 0, int chunks = 1) {
  TransferRecord r;
  r.id = id;
  r.name = id + ".bin";
  r.size = size;
  r.status = status;
  r.doneChunks = done;
  r.chunkCount = chunks;
  if (status == S::failed) r.error = QStringLiteral("No connection.");
  return r;
}

TransfersState state(QList<TransferRecord> records) { return {std::move(records), {}}; }

}  // namespace

TEST(TransfersWatch, WhatTheProgramStartsWithIsNoNews) {
  TransfersWatch watch;
  const auto first = watch.observe(state({rec("a", S::ready), rec("b", S::failed)}), false);
  EXPECT_TRUE(first.notify.isEmpty());
  EXPECT_FALSE(first.active);
  // The same records again (a progress tick elsewhere) are no news either.
  EXPECT_TRUE(
      watch.observe(state({rec("a", S::ready), rec("b", S::failed)}), false).notify.isEmpty());
}

TEST(TransfersWatch, NotifiesTransitionsToReadyOrFailedWhileInactive) {
  struct Case {
    const char* what;
    std::optional<S> before;  // absent: a record new since the last look
    S after;
    bool windowActive;
    std::optional<TransferOutcome> expected;
  };
  const TransferOutcome ready{"x", "x.bin", true, {}};
  const TransferOutcome failed{"x", "x.bin", false, "No connection."};
  const Case cases[] = {
      {"upload ends", S::uploading, S::ready, false, ready},
      {"upload fails", S::uploading, S::failed, false, failed},
      {"send fails before the server knows it", S::preparing, S::failed, false, failed},
      {"new record, already failed", std::nullopt, S::failed, false, failed},
      {"window active: ready", S::uploading, S::ready, true, std::nullopt},
      {"window active: failed", S::uploading, S::failed, true, std::nullopt},
      {"paused", S::uploading, S::paused, false, std::nullopt},
      {"revoked", S::uploading, S::revoked, false, std::nullopt},
      {"still uploading", S::uploading, S::uploading, false, std::nullopt},
      {"new record uploading", std::nullopt, S::uploading, false, std::nullopt},
      {"ready stays ready", S::ready, S::ready, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TransfersWatch watch;
    QList<TransferRecord> before{rec("other", S::ready)};
    if (c.before) before.prepend(rec("x", *c.before));
    watch.observe(state(before), false);
    const auto step = watch.observe(state({rec("x", c.after), rec("other", S::ready)}),
                                    c.windowActive);
    if (c.expected) {
      ASSERT_EQ(step.notify.size(), 1);
      EXPECT_EQ(step.notify.first(), *c.expected);
    } else {
      EXPECT_TRUE(step.notify.isEmpty());
    }
  }
}

TEST(TransfersWatch, EachEndIsToldOnceAndAResumedFailureAgain) {
  TransfersWatch watch;
  // What a look at records a and b in these states tells.
  const auto told = [&](S a, S b, bool windowActive = false) {
    return watch.observe(state({rec("a", a), rec("b", b)}), windowActive).notify;
  };
  told(S::uploading, S::uploading);
  auto notify = told(S::ready, S::failed);
  ASSERT_EQ(notify.size(), 2);
  EXPECT_TRUE(notify[0].ready);
  EXPECT_FALSE(notify[1].ready);
  EXPECT_TRUE(told(S::ready, S::failed).isEmpty());
  // Ended while the window was active: told never, not later once it is inactive.
  told(S::ready, S::uploading);
  EXPECT_TRUE(told(S::ready, S::failed, true).isEmpty());
  EXPECT_TRUE(told(S::ready, S::failed).isEmpty());
  // Resumed and failed again while inactive: a new notification.
  told(S::ready, S::uploading);
  notify = told(S::ready, S::failed);
  ASSERT_EQ(notify.size(), 1);
  EXPECT_EQ(notify[0].id, "b");
}

TEST(TransfersWatch, ActiveWhilePreparingOrUploading) {
  for (const auto status : {S::preparing, S::uploading, S::paused, S::ready, S::failed,
                            S::revoked, S::expired}) {
    TransfersWatch watch;
    const bool expected = status == S::preparing || status == S::uploading;
    EXPECT_EQ(watch.observe(state({rec("done", S::ready), rec("x", status)}), false).active,
              expected)
        << statusName(status).toStdString();
  }
}

TEST(TransfersWatch, CombinedProgressWeighsActiveTransfersBySize) {
  EXPECT_EQ(combinedProgress(state({rec("r", S::ready), rec("p", S::paused, 100, 1, 2)})),
            LauncherProgress{});

  // a: 50 of 100 bytes sent (live); b: 1 of 3 parts done, no live progress (300 bytes);
  // c: hashing, nothing uploaded; the ready record does not count.
  TransfersState s = state({rec("a", S::uploading, 100), rec("b", S::uploading, 300, 1, 3),
                            rec("c", S::preparing, 400, 0, 4), rec("r", S::ready, 5000, 1, 1)});
  s.progress.insert("a", LiveProgress{50, 100, 10, std::nullopt, TransferPhase::uploading});
  s.progress.insert("c", LiveProgress{0, 400, 0, std::nullopt, TransferPhase::hashing});
  const auto p = combinedProgress(s);
  EXPECT_TRUE(p.visible);
  EXPECT_DOUBLE_EQ(p.fraction, (50.0 + 100.0) / 800.0);

  // Empty files only: shown, at nothing.
  EXPECT_EQ(combinedProgress(state({rec("e", S::preparing, 0, 0, 0)})),
            (LauncherProgress{true, 0}));
}

TEST(LauncherPacer, AFewUpdatesASecondVisibilityAtOnceTheLastFractionLate) {
  using P = LauncherProgress;
  struct Offer {
    qint64 at;
    P value;
    std::optional<P> sentNow;
  };
  const P hidden{};
  const Offer offers[] = {
      {0, hidden, hidden},                // the first goes out, clearing what a last run left
      {10, {true, 0.1}, P{true, 0.1}},    // shown at once
      {50, {true, 0.2}, std::nullopt},    // too soon: held back
      {100, {true, 0.3}, std::nullopt},   // replaces the held-back value
      {260, {true, 0.4}, P{true, 0.4}},   // the interval has passed
      {270, {true, 0.4}, std::nullopt},   // unchanged
      {280, hidden, hidden},              // hidden at once, even this soon
      {290, hidden, std::nullopt},        // unchanged
  };
  LauncherPacer pacer(std::chrono::milliseconds(250));
  for (const auto& o : offers) {
    SCOPED_TRACE(o.at);
    EXPECT_EQ(pacer.offer(o.value, o.at), o.sentNow);
  }
  EXPECT_EQ(pacer.waitMs(300), std::nullopt);

  // The last value of a burst goes out when its interval ends.
  LauncherPacer burst(std::chrono::milliseconds(250));
  burst.offer({true, 0.1}, 0);
  EXPECT_EQ(burst.offer({true, 0.5}, 100), std::nullopt);
  EXPECT_EQ(burst.waitMs(100), 150);
  EXPECT_EQ(burst.due(200), std::nullopt);
  EXPECT_EQ(burst.due(250), (P{true, 0.5}));
  EXPECT_EQ(burst.due(600), std::nullopt);  // sent once
  // Back to the value last sent before the interval ended: nothing is due.
  burst.offer({true, 0.6}, 300);
  burst.offer({true, 0.5}, 310);
  EXPECT_EQ(burst.waitMs(310), std::nullopt);
  EXPECT_EQ(burst.due(1000), std::nullopt);
}

TEST(TransfersWatch, AFirstDownloadIsToldOnceWhateverTheWindow) {
  const auto downloaded = [](const QString& id, qint64 started) {
    auto r = rec(id, S::ready);
    r.downloads = DownloadCounts{started, 0, std::nullopt, std::nullopt, false};
    return r;
  };
  TransfersWatch watch;
  // Downloaded before the program started: no news.
  EXPECT_TRUE(watch.observe(state({downloaded("a", 2), rec("b", S::ready)}), false).downloaded.isEmpty());
  struct Step {
    QList<TransferRecord> records;
    bool windowActive;
    QStringList told;
  };
  const std::vector<Step> steps = {
      {{downloaded("a", 3), downloaded("b", 0)}, false, {}},  // counts known, none started
      {{downloaded("a", 3), downloaded("b", 1)}, true, {"b"}},
      {{downloaded("a", 4), downloaded("b", 2)}, false, {}},   // later downloads: no news
      {{downloaded("a", 4), downloaded("b", 2), downloaded("c", 1)}, false, {"c"}},
  };
  for (const auto& s : steps) {
    QStringList told;
    const auto step = watch.observe(state(s.records), s.windowActive);
    for (const auto& outcome : step.downloaded) {
      told << outcome.id;
      EXPECT_EQ(outcome.name, outcome.id + ".bin");
    }
    EXPECT_EQ(told, s.told);
  }
}
