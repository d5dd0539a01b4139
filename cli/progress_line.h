#pragma once
// Shows a running transfer: a line per phase and, on a terminal, one progress line that is
// redrawn in place. Everything goes to standard error, so standard output carries only
// the results (the share link).

#include "transfers_state.h"

#include <QString>

#include <optional>

namespace kavro::cli {

class ProgressLine {
 public:
  explicit ProgressLine(bool terminal) : _terminal(terminal) {}
  // Called on every published state; id: the running operation to show.
  void show(const TransfersState& state, const QString& id);
  // Ends a progress line that is still open.
  void finish();

 private:
  bool _terminal;
  std::optional<TransferPhase> _phase;
  bool _lineOpen = false;
  qint64 _lastPlainSent = -1;
};

}  // namespace kavro::cli
