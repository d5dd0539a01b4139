/*
 * Deletes a transfer on the service first and only then changes anything kept here for it. The
 * owner token read from the store authorises the deletion, and a 404 is checked against the
 * transfer's own link before it counts as success. Failures leave as exceptions, so the record
 * turns revoked only at the end.
 */
#include "transfers_notifier.h"

#include "api_client.h"
#include "engine.h"
#include "transfer_store.h"
#include "transfers_operation.h"

#include <QPointer>

namespace kavro {
namespace {

constexpr auto kNoOwnerToken =
    "The owner token of this transfer is not in the keychain here (it was sent under another "
    "keyring, or from another machine), so this program cannot revoke it. Nothing was changed; "
    "revoke it where it was sent.";

}  // namespace

QCoro::Task<void> TransfersNotifier::revoke(QString id) {
  const QPointer<TransfersNotifier> self(this);
  auto beginning = _begin();
  const Services services = co_await beginning;
  // This only asks a running upload to stop; revoke goes on without waiting for it to end.
  if (auto token = _cancels.value(id)) token->cancel();
  const std::optional<QString> owner = co_await services.store->ownerToken(id);
  stillThere(self);
  // Only the service that holds the transfer can delete it, and only with its owner token:
  // without either the record stays as it was, since the link still works.
  if (!owner) throw StateError(kNoOwnerToken);
  const auto record = _s().byId(id);
  // Kept for after the handler, because C++ allows no co_await inside a catch block.
  std::exception_ptr unknown;
  try {
    co_await services.engine->api()->revoke(id, *owner);
  } catch (const ApiException& e) {
    if (e.status() != 404) throw;
    unknown = std::current_exception();
  }
  stillThere(self);
  if (unknown) {
    // Gone already (expired or revoked elsewhere) only when its link says so.
    const QString link = record ? record->link : QString();
    // Stays 0 without a link, so a 404 is then refused. With a link, 404 followed by 410 goes on,
    // while 404 followed by 200 throws.
    int status = 0;
    if (!link.isEmpty()) status = co_await services.engine->api()->manifestStatus(link);
    stillThere(self);
    if (status != 410)
      throw StateError(unknownHere(services.engine->api()->base(), link).toStdString());
  }
  // Forgotten only now, since a failed attempt needs the owner token again.
  co_await services.store->forgetSecrets(id);
  stillThere(self);
  // _fail leaves a revoked record alone, so a late upload error cannot overwrite this.
  _update(id, [](TransferRecord& r) { r.status = TransferStatus::revoked; });
  co_await _persist(services.store);
}

QString TransfersNotifier::unknownHere(const QUrl& service, const QString& link) {
  const QUrl at(link);
  const QString where = at.isValid() && !at.host().isEmpty()
                            ? at.adjusted(QUrl::RemovePath | QUrl::RemoveFragment |
                                          QUrl::RemoveQuery).toString()
                            : QStringLiteral("an unknown service");
  return QStringLiteral("The service at %1 does not know this transfer: it may have expired, or "
                        "been sent through another service (its link is on %2). Nothing was "
                        "changed.")
      .arg(service.adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString(), where);
}

}  // namespace kavro
