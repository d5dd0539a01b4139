#include "progress_line.h"

#include "format.h"

#include <cstdio>

namespace kavro::cli {
namespace {

void err(const QString& text) {
  std::fputs(text.toLocal8Bit().constData(), stderr);
  std::fflush(stderr);
}

QString phaseSentence(TransferPhase phase, const TransferRecord* r) {
  switch (phase) {
    case TransferPhase::hashing: return QStringLiteral("Fingerprinting the file…");
    case TransferPhase::creating: return QStringLiteral("Creating the transfer…");
    case TransferPhase::uploading:
      return QStringLiteral("Uploading %1 in %2 encrypted part%3…")
          .arg(fmtBytes(r ? r->size : 0))
          .arg(r ? r->chunkCount : 0)
          .arg(r && r->chunkCount == 1 ? "" : "s");
    case TransferPhase::finishing: return QStringLiteral("Finishing…");
  }
  return {};
}

}  // namespace

void ProgressLine::show(const TransfersState& state, const QString& id) {
  const auto it = state.progress.find(id);
  if (it == state.progress.end()) return;
  const LiveProgress& p = *it;
  const auto record = state.byId(id);
  if (p.phase != _phase) {
    finish();
    _phase = p.phase;
    err(phaseSentence(p.phase, record ? &*record : nullptr) + u'\n');
  }
  if (p.phase != TransferPhase::uploading) return;

  const double fraction = p.total > 0 ? double(p.sent) / double(p.total) : 1.0;
  const QString figures =
      QStringLiteral("%1 / %2  %3  %4 left")
          .arg(fmtBytes(p.sent), fmtBytes(p.total), fmtRate(p.bytesPerSecond),
               fmtDuration(p.eta ? std::optional<std::chrono::microseconds>(*p.eta)
                                 : std::nullopt));
  if (_terminal) {
    constexpr int width = 28;
    const int filled = static_cast<int>(fraction * width + 0.5);
    err(QStringLiteral("\r\033[K[%1%2] %3%  %4")
            .arg(QString(filled, u'#'), QString(width - filled, u'-'))
            .arg(static_cast<int>(fraction * 100), 3)
            .arg(figures));
    _lineOpen = true;
  } else if (p.sent != _lastPlainSent) {
    // One plain line per finished part when the output is a file or a pipe.
    _lastPlainSent = p.sent;
    err(QStringLiteral("%1%  %2\n").arg(static_cast<int>(fraction * 100)).arg(figures));
  }
}

void ProgressLine::finish() {
  if (_lineOpen) err(QStringLiteral("\n"));
  _lineOpen = false;
}

}  // namespace kavro::cli
