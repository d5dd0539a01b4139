#include "transfers_state.h"

namespace kavro {

std::optional<TransferRecord> TransfersState::byId(const QString& id) const {
  for (const auto& r : records)
    if (r.id == id) return r;
  return std::nullopt;
}

}  // namespace kavro
