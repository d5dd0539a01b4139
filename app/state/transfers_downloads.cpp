// TransfersNotifier's questions to the service about its plan and the downloads of live links.

#include "transfers_notifier.h"

#include "api_client.h"
#include "engine.h"
#include "transfer_store.h"

#include <QPointer>
#include <qcoro/qcorofuture.h>

namespace kavro {

// Asks about one link at a time, so a failure leaves only that link's counts as they were. Yields
// the ids whose counts changed; an unchanged answer causes no update.
QCoro::Task<QStringList> TransfersNotifier::refreshDownloads(QStringList ids) {
  const QPointer<TransfersNotifier> self(this);
  co_await _built;
  if (!self) co_return QStringList();
  const Services services = _services();
  QStringList changed;
  for (const QString& id : ids) {
    const auto found = _s().byId(id);
    if (!found || !found->isLive()) continue;
    std::optional<DownloadCounts> counts;
    try {
      const std::optional<QString> owner = co_await services.store->ownerToken(id);
      if (owner) counts = co_await services.engine->api()->downloads(id, *owner);
    } catch (...) {
      // Offline, a service without counts, a keychain that refused: asked again later.
    }
    // The notifier may have been destroyed during the requests, so self is checked before a member
    // is touched again.
    if (!self) co_return changed;
    // Looked up afresh, since the record may have been removed or changed while the answer was
    // awaited.
    const auto now = _s().byId(id);
    if (!counts || !now || now->downloads == counts) continue;
    _update(id, [&counts](TransferRecord& r) { r.downloads = counts; });
    changed << id;
  }
  if (!changed.isEmpty() && !_heldElsewhere) co_await _persist(services.store);
  co_return changed;
}

QCoro::Task<std::optional<PlanInfo>> TransfersNotifier::servicePlan() {
  const QPointer<TransfersNotifier> self(this);
  co_await _built;
  if (!self) co_return std::nullopt;
  const Services services = _services();
  try {
    auto asking = services.engine->api()->me();
    // Awaited inside the try, so a failed request becomes an absent plan instead of an error for
    // the caller.
    co_return co_await asking;
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace kavro
