#pragma once
// Shows a running transfer: a line per phase and, on a terminal, one progress line that is
// redrawn in place and always fits the terminal's width. Without a terminal (a file, a
// pipe, a CI log) it writes a plain line at most every few seconds, and the last one.
// Everything goes to standard error, so standard output carries only the results.

#include "transfers_state.h"

#include <QString>

#include <functional>
#include <optional>

namespace kavro::cli {

class ProgressLine {
 public:
  using Write = std::function<void(const QString&)>;
  // The defaults: standard error, the width of the terminal on it, a steady clock.
  ProgressLine(bool terminal, Write write = {}, std::function<int()> columns = {},
               std::function<qint64()> nowMs = {});
  // Called on every published state; id: the running operation to show.
  void show(const TransfersState& state, const QString& id);
  // Ends a progress line that is still open.
  void finish();

  // Without a terminal, the least time between two progress lines.
  static constexpr qint64 kPlainEveryMs = 5000;
  // "[####----]  40%  8.00 MB / 20.0 MB  12.0 MB/s  1s left", shortened to fit columns:
  // the bar goes first, then the speed and time, then the text is cut.
  static QString terminalLine(const LiveProgress& p, int columns);

 private:
  bool _terminal;
  Write _write;
  std::function<int()> _columns;
  std::function<qint64()> _nowMs;
  std::optional<TransferPhase> _phase;
  bool _lineOpen = false;
  std::optional<qint64> _lastPlainMs;
  qint64 _lastPlainSent = -1;
};

// "8.00 MB / 20.0 MB  12.0 MB/s  1s left"; the speed and time only once they are known.
QString progressFigures(const LiveProgress& p, bool withSpeed = true);

}  // namespace kavro::cli
