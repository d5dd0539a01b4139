/*
 * Keeps one session object as a direct child of its owner, found by type and created when absent,
 * so it is destroyed along with the owner.
 */
#include "send_session.h"

namespace kavro::ui {

SendSession& SendSession::of(QObject& owner) {
  auto* session = owner.findChild<SendSession*>(QString(), Qt::FindDirectChildrenOnly);
  return session ? *session : *new SendSession(&owner);
}

Timestamp SendSession::sessionStart() {
  if (!_sessionStart) _sessionStart = Timestamp::now();
  return *_sessionStart;
}

void SendSession::dismiss(const QString& id) {
  if (_dismissed.contains(id)) return;
  _dismissed.insert(id);
  emit dismissedChanged();
}

}  // namespace kavro::ui
