/*
 * Turns a phase into its stored name and finds a record by scanning the list for its id.
 */
#include "transfers_state.h"

namespace kavro {

QString phaseName(TransferPhase phase) {
  switch (phase) {
    case TransferPhase::hashing: return QStringLiteral("hashing");
    case TransferPhase::creating: return QStringLiteral("creating");
    case TransferPhase::uploading: return QStringLiteral("uploading");
    case TransferPhase::finishing: return QStringLiteral("finishing");
  }
  return {};
}

// The result is a copy, so changing it leaves the published list alone.
std::optional<TransferRecord> TransfersState::byId(const QString& id) const {
  for (const auto& r : records)
    if (r.id == id) return r;
  return std::nullopt;
}

}  // namespace kavro
