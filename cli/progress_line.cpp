/*
 * Turns published transfer states into text, by default on standard error. show looks up the
 * operation's progress, writes a sentence when its phase changes, and during the upload either
 * redraws one line on a terminal or adds plain lines at intervals elsewhere. _phase, _lineOpen and
 * the two _lastPlain fields carry what was written from one call to the next. A caller ends with
 * finish, so that later output starts on a fresh line.
 */
#include "progress_line.h"

#include "display_format.h"

#include <QElapsedTimer>

#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

namespace kavro::cli {
namespace {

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

int stderrColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Rounds down, so 999 of 1000 bytes gives 99 and 100 appears only once sent reaches total. A total
// of 0 counts as complete, which also avoids a division by zero.
int percent(const LiveProgress& p) {
  return p.total > 0 ? static_cast<int>(100 * p.sent / p.total) : 100;
}

}  // namespace

QString progressFigures(const LiveProgress& p, bool withSpeed) {
  QString text = QStringLiteral("%1 / %2").arg(fmtBytes(p.sent), fmtBytes(p.total));
  if (withSpeed && p.bytesPerSecond > 0) {
    text += QStringLiteral("  ") + fmtRate(p.bytesPerSecond);
    if (p.eta) text += QStringLiteral("  %1 left").arg(fmtDuration(*p.eta));
  }
  return text;
}

ProgressLine::ProgressLine(bool terminal, Write write, std::function<int()> columns,
                           std::function<qint64()> nowMs)
    : _terminal(terminal),
      _write(write ? std::move(write)
                   : Write([](const QString& text) {
                       std::fputs(text.toLocal8Bit().constData(), stderr);
                       std::fflush(stderr);
                     })),
      _columns(columns ? std::move(columns) : std::function<int()>(stderrColumns)),
      _nowMs(nowMs ? std::move(nowMs) : std::function<qint64()>([] {
        static QElapsedTimer clock = [] {
          QElapsedTimer c;
          c.start();
          return c;
        }();
        return clock.elapsed();
      })) {}

QString ProgressLine::terminalLine(const LiveProgress& p, int columns) {
  // One column stays free: writing the last one makes some terminals wrap at once.
  const int room = std::max(columns - 1, 1);
  const QString number = QStringLiteral("%1%").arg(percent(p), 3);
  const QString full = number + QStringLiteral("  ") + progressFigures(p);
  constexpr int kBar = 28;
  // The 3 counts the two brackets and the space after them. At 80 columns room is 79, so the bar
  // stays while full has at most 48 characters.
  if (full.size() + kBar + 3 <= room) {
    const int filled = p.total > 0 ? static_cast<int>(kBar * p.sent / p.total) : kBar;
    return QStringLiteral("[%1%2] ").arg(QString(filled, u'#'), QString(kBar - filled, u'-')) + full;
  }
  if (full.size() <= room) return full;
  const QString brief = number + QStringLiteral("  ") + progressFigures(p, false);
  if (brief.size() <= room) return brief;
  return brief.left(room);
}

void ProgressLine::show(const TransfersState& state, const QString& id) {
  const auto it = state.progress.find(id);
  if (it == state.progress.end()) return;
  const LiveProgress& p = *it;
  const auto record = state.byId(id);
  if (p.phase != _phase) {
    // The open progress line must end first, or the sentence would be written onto its tail.
    finish();
    _phase = p.phase;
    _write(phaseSentence(p.phase, record ? &*record : nullptr) + u'\n');
    _lastPlainMs.reset();
  }
  if (p.phase != TransferPhase::uploading) return;

  if (_terminal) {
    // \r returns to the first column and \033[K erases the rest, so a shorter text leaves no
    // remains of a longer one.
    _write(QStringLiteral("\r\033[K") + terminalLine(p, _columns()));
    _lineOpen = true;
    return;
  }
  // A pipe or a file keeps every line: one now and then is enough, and the last one.
  const qint64 now = _nowMs();
  const bool last = p.sent == p.total;
  // A state that repeats the last figure written is skipped, so the 100% line is not doubled.
  if (p.sent == _lastPlainSent) return;
  if (!last && _lastPlainMs && now - *_lastPlainMs < kPlainEveryMs) return;
  if (!last && !_lastPlainMs && p.sent == 0) {
    _lastPlainMs = now;  // the phase sentence just said it starts
    return;
  }
  _lastPlainMs = now;
  _lastPlainSent = p.sent;
  _write(QStringLiteral("%1%  %2\n").arg(percent(p)).arg(progressFigures(p)));
}

void ProgressLine::finish() {
  if (_lineOpen) _write(QStringLiteral("\n"));
  _lineOpen = false;
}

}  // namespace kavro::cli
