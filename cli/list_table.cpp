#include "cli.h"

#include "display_format.h"
#include "downloads_poll.h"
#include "link_choices.h"
#include "output.h"
#include "terminal.h"
#include "transfer_rows.h"
#include "transfers_notifier.h"

#include <QElapsedTimer>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <memory>

namespace kavro::cli {
namespace {

// A name as long as a list column allows: its start and its end (where the extension
// is), with an ellipsis between.
QString elideMiddle(const QString& text, int most) {
  if (text.size() <= most) return text;
  const int tail = most / 3;
  return text.left(most - tail - 1) + u'\u2026' + text.right(tail);
}

// How long `list` waits for the service's counts before it shows what it has.
constexpr qint64 kCountsWaitMs = 3000;

// Asks the service for the counts of live, where it offers them; done once it has ended.
QCoro::Task<void> refreshCounts(TransfersNotifier& transfers, QStringList live,
                                std::shared_ptr<bool> done) {
  try {
    auto asking = transfers.servicePlan();
    const std::optional<PlanInfo> plan = co_await asking;
    if (plan && plan->has(feature::downloadStats)) {
      auto refreshing = transfers.refreshDownloads(live);
      co_await refreshing;
    }
  } catch (...) {
    // The list shows the counts last seen.
  }
  *done = true;
}

}  // namespace

QCoro::Task<int> Cli::_list(bool json, bool withKeys) {
  if (!co_await _ready()) co_return kFailed;
  auto& transfers = _p.transfersProvider();
  const Timestamp now = Timestamp::now();
  // The live links' downloads as the service counts them now, where it counts them; a
  // service that does not answer soon leaves the counts last seen, and the list shows.
  if (const QStringList live = liveLinks(*transfers.value().value(), now); !live.isEmpty()) {
    auto done = std::make_shared<bool>(false);
    refreshCounts(transfers, live, done);
    QElapsedTimer waited;
    waited.start();
    const std::chrono::milliseconds step(20);
    while (!*done && waited.elapsed() < kCountsWaitMs) co_await QCoro::sleepFor(step);
  }
  const TransfersState state = *transfers.value().value();
  if (json) {
    Json list = Json::array();
    for (const auto& r : state.records) {
      Json item = r.toJson();
      item["created"] = isoTime(r.created).toStdString();
      item["expiresAt"] = isoTime(r.expiresAt).toStdString();
      item["effectiveStatus"] = statusName(r.effectiveStatus(now)).toStdString();
      if (withKeys) {
        const QString id = r.id;
        const auto link = co_await transfers.shareLink(id);
        item["shareLink"] = link ? Json(link->toStdString()) : Json(nullptr);
      }
      list.push_back(item);
    }
    out(QString::fromStdString(list.dump(2)));
    co_return kOk;
  }
  out(countLine(state, now));
  if (transfers.heldElsewhere())
    err(QStringLiteral("Another ferrow or KAVROFerrow is sending: its transfer shows as it was "
                       "last saved."));
  if (state.records.isEmpty()) co_return kOk;
  constexpr int kNameMost = 40;
  int nameWidth = 4;
  for (const auto& r : state.records)
    nameWidth = std::max<int>(nameWidth, elideMiddle(printable(r.name), kNameMost).size());
  const auto row = [&](const QString& id, const QString& status, const QString& size,
                       const QString& created, const QString& name, const QString& words) {
    // Padded by hand, not by arg(): a name holding "%1" must not take the words' place.
    return id.leftJustified(8) + QStringLiteral("  ") + status.leftJustified(9) +
           QStringLiteral("  ") + size.rightJustified(9) + QStringLiteral("  ") +
           created.leftJustified(12) + QStringLiteral("  ") + name.leftJustified(nameWidth) +
           QStringLiteral("  ") + words;
  };
  out(row(QStringLiteral("ID"), QStringLiteral("STATUS"), QStringLiteral("SIZE"),
          QStringLiteral("CREATED"), QStringLiteral("NAME"), QStringLiteral("DETAILS"))
          .trimmed());
  for (const auto& r : state.records)
    out(row(shortId(r.id), statusName(r.effectiveStatus(now)), fmtBytes(r.size), rowDate(r.created),
            elideMiddle(printable(r.name), kNameMost),
            printable(detailWords(r, state.progress.value(r.id), now))));
  co_return kOk;
}

}  // namespace kavro::cli
