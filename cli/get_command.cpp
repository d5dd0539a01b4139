/*
 * Carries out get and info, the two commands that work from a share link. runGet settles where the
 * link and password come from, then hands both to info or get, which open the link through
 * openAsking so that a password is asked for only when needed. get then downloads to a target path
 * while DownloadProgress draws on standard error and an interrupt handler can cancel through a
 * shared token. Failures of either command are caught there, worded by sentence and turned into an
 * exit status.
 */
#include "get_command.h"

#include "cli.h"
#include "display_format.h"
#include "errors.h"
#include "password_input.h"
#include "receive_error.h"
#include "receiver.h"
#include "speed_window.h"
#include "terminal.h"
#include "transfers_notifier.h"
#include "unreachable.h"

#include <QElapsedTimer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <unistd.h>

namespace kavro::cli {
namespace {

// Flushed after each line, so that a reader at the other end of a pipe gets it at once.
void out(const QString& text) {
  std::fputs((printable(text) + u'\n').toLocal8Bit().constData(), stdout);
  std::fflush(stdout);
}
void err(const QString& text) {
  std::fputs((printable(text, true) + u'\n').toLocal8Bit().constData(), stderr);
  std::fflush(stderr);
}

// Returns the status as well, so that runGet can co_return the call itself.
int usageError(const QString& why) {
  err(QStringLiteral("ferrow: ") + why);
  err(QStringLiteral("Try `ferrow --help`."));
  return kUsage;
}

// A sentence for whatever stopped a get of link.
QString sentence(std::exception_ptr error, const QString& link) {
  // Tried before the types below, so an unreachable server gets its own wording whatever exception
  // reported it.
  if (const auto why = unreachable(error, QUrl(link))) return *why;
  try {
    std::rethrow_exception(error);
  } catch (const ReceiveError& e) {
    return e.sentence();
  } catch (const StoreException& e) {
    return QStringLiteral(
               "The download broke off and could not be continued (%1). Check your "
               "connection and run the same command again: it continues where it "
               "stopped.")
        .arg(e.message());
  } catch (const FileError& e) {
    // These messages come without a full stop, as with "there is no folder %1" thrown in get, so
    // one is added here.
    return QString::fromStdString(e.what()) + u'.';
  } catch (...) {
    return TransfersNotifier::_friendly(error);
  }
}

// Bytes, speed and time left: redrawn in place on a terminal, a line every few seconds
// otherwise (a log gains a few lines, not one per part); nothing when quiet.
class DownloadProgress {
 public:
  // Applies to logs only. With reports at 0, 3000 and 5200 ms, the first and third are written;
  // the second comes too early.
  static constexpr qint64 kLogEveryMs = 5000;
  DownloadProgress(bool terminal, bool quiet) : _terminal(terminal), _quiet(quiet) {
    _clock.start();
  }

  void show(qint64 received, qint64 total) {
    if (_quiet) return;
    // Every report counts toward the speed, also one that draws nothing.
    const LiveProgress smoothed = _speed.sample(received, total);
    if (!_terminal) {
      // _logged is below zero until the first line, which therefore is not held back. A report
      // with received equal to total passes as well, so the log ends at 100%.
      if (_logged >= 0 && _clock.elapsed() - _logged < kLogEveryMs && received < total) return;
      _logged = _clock.elapsed();
    }
    const double rate = smoothed.bytesPerSecond;
    std::optional<std::chrono::microseconds> left;
    if (smoothed.eta) left = *smoothed.eta;
    // An empty file has a total of 0: it counts as complete, which also avoids dividing by zero.
    const double fraction = total > 0 ? double(received) / double(total) : 1.0;
    const QString figures =
        QStringLiteral("%1 / %2  %3  %4 left")
            .arg(fmtBytes(received), fmtBytes(total), fmtRate(rate), fmtDuration(left));
    if (_terminal) {
      constexpr int width = 28;
      // Adding 0.5 rounds to the nearest cell: at 30%, 0.3 * 28 + 0.5 is 8.9, so 8 of 28 cells are
      // filled. The percentage is cut off instead, so 99.9% shows as 99 and 100 appears only at
      // the end.
      const int filled = int(fraction * width + 0.5);
      // \r goes back to the start of the line and \033[K erases it, so a shorter text leaves
      // nothing of a longer one behind.
      std::fputs(QStringLiteral("\r\033[K[%1%2] %3%  %4")
                     .arg(QString(filled, u'#'), QString(width - filled, u'-'))
                     .arg(int(fraction * 100), 3)
                     .arg(figures)
                     .toLocal8Bit()
                     .constData(),
                 stderr);
      std::fflush(stderr);
      // The bar has no line break of its own; this tells finish to write one before other text
      // follows.
      _open = true;
    } else {
      err(QStringLiteral("%1%  %2").arg(int(fraction * 100)).arg(figures));
    }
  }
  // May be called again, or when nothing was drawn: the line break is written only while a bar is
  // open.
  void finish() {
    if (_open) std::fputs("\n", stderr);
    _open = false;
  }

 private:
  bool _terminal;
  bool _quiet;
  bool _open = false;
  qint64 _logged = -1;  // when the last line went to a log, in ms
  QElapsedTimer _clock;
  SpeedWindow _speed;  // as the sender's progress smooths it
};

QString describe(const RemoteFile& file) {
  const QString expiry = file.expiresAt.isValid()
                             ? fmtExpiry(Timestamp::fromQDateTime(file.expiresAt))
                             : QStringLiteral("unknown");
  return QStringLiteral("%1 · %2 · %3 · expires %4")
      .arg(printable(file.name), fmtBytes(file.size()),
           file.mime.isEmpty() ? QStringLiteral("unknown type") : printable(file.mime), expiry);
}

// Opens the link's description: with the password given, else asked on the terminal when
// the description says it has one.
QCoro::Task<RemoteFile> openAsking(Receiver& receiver, ShareLink link,
                                   std::optional<QString> password) {
  try {
    auto opening = receiver.open(link, password);
    co_return co_await opening;
  } catch (const ReceiveError& e) {
    // With a password already given the error goes on to the caller; the user is not asked for
    // another one.
    if (e.kind() != ReceiveError::Kind::passwordNeeded || password) throw;
  }
  password = askPassword();
  if (!password || password->isEmpty())
    throw ReceiveError(ReceiveError::Kind::passwordNeeded,
                       QStringLiteral("This file is protected by a password. Ask the sender for "
                                      "it, then type it when asked or give it with "
                                      "--password-file F."));
  // The second try stands outside the handler because C++ allows no co_await inside a catch block.
  // It is the last one: if the typed password fails too, that error reaches the caller.
  auto again = receiver.open(link, password);
  co_return co_await again;
}

QCoro::Task<int> info(QString link, std::optional<QString> password) {
  Receiver receiver;
  std::exception_ptr error;
  try {
    // Parsed inside the try, so that a malformed link also ends in a sentence and kFailed.
    const ShareLink parsed = ShareLink::parse(link);
    auto opening = openAsking(receiver, parsed, password);
    const RemoteFile file = co_await opening;
    out(QStringLiteral("Name:    %1").arg(printable(file.name)));
    out(QStringLiteral("Size:    %1 (%2 bytes)").arg(fmtBytes(file.size())).arg(file.size()));
    out(QStringLiteral("Type:    %1")
            .arg(file.mime.isEmpty() ? QStringLiteral("unknown") : printable(file.mime)));
    out(QStringLiteral("Expires: %1")
            .arg(file.expiresAt.isValid()
                     ? fmtExpiry(Timestamp::fromQDateTime(file.expiresAt)) + QStringLiteral(" (") +
                           file.expiresAt.toUTC().toString(Qt::ISODate) + u')'
                     : QStringLiteral("unknown")));
    co_return kOk;
  } catch (...) {
    error = std::current_exception();
  }
  err(QStringLiteral("ferrow: ") + sentence(error, link));
  co_return kFailed;
}

// Copies the file at path to standard output; false (after saying why) when it could not.
bool toStandardOutput(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    err(QStringLiteral("ferrow: cannot read %1: %2").arg(path, file.errorString()));
    return false;
  }
  // Copies in pieces of 1 MiB, so memory use does not grow with the file: 2.5 MiB takes two full
  // pieces and a half one, then a read of 0 ends the loop.
  QByteArray chunk(1 << 20, Qt::Uninitialized);
  for (;;) {
    const qint64 n = file.read(chunk.data(), chunk.size());
    if (n < 0) return false;
    if (n == 0) break;
    if (std::fwrite(chunk.constData(), 1, size_t(n), stdout) != size_t(n)) {
      err(QStringLiteral("ferrow: standard output took only part of the file."));
      return false;
    }
  }
  // fwrite may have left the last bytes in its buffer, so a full disk or closed pipe can show up
  // only at this flush.
  return std::fflush(stdout) == 0;
}

QCoro::Task<int> get(QString link, QString to, bool force, bool quiet,
                     std::optional<QString> password) {
  Receiver receiver;
  auto cancel = std::make_shared<CancelToken>();
  // Standard error decides, not standard output: the bar is still drawn when only the latter is
  // redirected.
  DownloadProgress progress(isTerminal(STDERR_FILENO), quiet);
  // For remarks that --quiet may drop; failures call err directly and are still said.
  const auto note = [quiet](const QString& text) {
    if (!quiet) err(text);
  };
  // "-o -": received into a folder of this user alone, checked, then written out whole, so
  // that nothing unchecked ever reaches the reader.
  const bool piped = to == u"-";
  // Declared outside the try so that it outlives the copy to standard output; its destructor
  // deletes the folder with its contents.
  std::optional<QTemporaryDir> scratch;
  if (piped) {
    scratch.emplace(QDir::tempPath() + QStringLiteral("/ferrow-get-XXXXXX"));
    to = scratch->path();
  }
  std::exception_ptr error;
  try {
    if (!piped && !to.isEmpty()) {
      const QFileInfo chosen(to);
      // The folder is what precedes the file name: for "a/b.txt" it is "a", for a bare "b.txt" it
      // is ".", while "a/" is taken whole. Checking it first spares the user a password prompt
      // when the path is mistyped.
      const QString folder = to.endsWith(u'/') ? to : chosen.path();
      if (!QFileInfo(folder).isDir())
        throw FileError(QStringLiteral("there is no folder %1").arg(folder).toStdString());
    }
    const ShareLink parsed = ShareLink::parse(link);
    auto opening = openAsking(receiver, parsed, password);
    const RemoteFile file = co_await opening;
    const QString target = Receiver::target(file, to, force);
    note(QStringLiteral("Receiving %1").arg(describe(file)));
    if (QFileInfo::exists(Receiver::statePath(target)))
      note(QStringLiteral("Continuing the earlier download into %1").arg(printable(target)));
    // The handler holds its own share of the token, so the token exists as long as the handler
    // does. It only requests the stop; the download ends by throwing, and the code below picks the
    // status.
    setInterruptHandler([cancel](int signal) {
      err(QStringLiteral("\nStopping after the parts in flight…") + interruptedBy(signal));
      setInterruptNote(QStringLiteral("Ended at once. Run the same command again to continue."));
      cancel->cancel();
    });
    const Receiver::Progress onProgress = [&progress](qint64 received, qint64 total) {
      progress.show(received, total);
    };
    const QString saved = co_await receiver.download(file, target, force, cancel, onProgress);
    // Removed as soon as the download is over, so that a late Ctrl-C does not announce a stop of
    // something finished.
    setInterruptHandler({});
    setInterruptNote({});
    progress.finish();
    // Standard output carries the file itself here, so neither the path nor a note is written.
    if (piped) co_return toStandardOutput(saved) ? kOk : kFailed;
    note(QStringLiteral("Saved. Its SHA-256 matches what the sender sealed."));
    out(saved);
    co_return kOk;
  } catch (...) {
    error = std::current_exception();
  }
  // An exception skips the same three calls above, so they are repeated here; they do no harm if
  // the handler was not set yet.
  setInterruptHandler({});
  setInterruptNote({});
  progress.finish();
  try {
    // Thrown again only to tell a cancelled download, which ends with 130, from a failure, which
    // falls through to the sentence below.
    std::rethrow_exception(error);
  } catch (const CancelledException&) {
    err(QStringLiteral("Stopped. Run the same command again to continue where it stopped."));
    co_return kInterrupted;
  } catch (...) {
  }
  err(QStringLiteral("ferrow: ") + sentence(error, link));
  co_return kFailed;
}

}  // namespace

QCoro::Task<int> runGet(QString command, ParsedArgs args) {
  QString link = args.operands.value(0);
  // -o and --output are separate keys in values; if both are given, -o wins.
  const QString to = args.values.value(QStringLiteral("-o"), args.values.value(QStringLiteral("--output")));
  const bool force = args.flags.contains(QStringLiteral("--force"));
  const bool quiet = args.flags.contains(QStringLiteral("--quiet"));
  // Given after --, where it is no option: no link begins with a dash.
  if (link.startsWith(u'-') && link != u"-")
    co_return usageError(command == u"get"
                             ? QStringLiteral("get takes one LINK, -o PATH and --force")
                             : QStringLiteral("info takes one LINK"));
  // On the command line, a link (and its key) is in sight of every user of the machine:
  // standard input is not.
  if (link == u"-" || (link.isEmpty() && !isTerminal(STDIN_FILENO))) {
    // Takes the first line only. At the end of input it stays empty, which the check below turns
    // into a usage error.
    std::string line;
    std::getline(std::cin, line);
    // Trimming removes the \r of a file with Windows line endings and stray spaces around the
    // link.
    link = QString::fromStdString(line).trimmed();
  }
  if (link.isEmpty())
    co_return usageError(command + QStringLiteral(" needs a LINK, as an argument or on standard input"));
  std::optional<QString> password;
  // An absent option and an empty value both leave password unset, so openAsking may still ask.
  // The file is read before the link is opened, so an unreadable one ends the command early.
  if (const QString file = args.values.value(QStringLiteral("--password-file")); !file.isEmpty()) {
    try {
      password = passwordFromFile(file);
    } catch (const std::runtime_error& e) {
      err(QStringLiteral("ferrow: ") + QString::fromStdString(e.what()));
      co_return kFailed;
    }
  }
  if (command == u"info") co_return co_await info(link, password);
  co_return co_await get(link, to, force, quiet, password);
}

}  // namespace kavro::cli
