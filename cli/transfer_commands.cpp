/*
 * Runs the transfer commands and turns what happened into messages and an exit code. Before
 * sending, _sendOptions checks the options against what the service offers; _send and _resume then
 * hand their operation to _watch, which shows progress and turns a first signal into a pause.
 * _outcome afterwards reads the transfer's record, because that record, not the operation's return
 * value, tells whether it is ready, paused or failed. Links and JSON go through out, sentences for
 * the user through err.
 */
#include "cli.h"

#include "account_notifier.h"
#include "display_format.h"
#include "headless_keyring.h"
#include "engine.h"
#include "output.h"
#include "password_input.h"
#include "progress_line.h"
#include "qr_modules.h"
#include "qr_terminal.h"
#include "terminal.h"
#include "transfer_id.h"
#include "transfer_rows.h"
#include "transfers_notifier.h"
#include "unreachable.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kavro::cli {
namespace {

// The QR code of a link on standard error, so standard output stays the link alone.
void drawQr(const QString& link) {
  std::fputs(halfBlockQr(qrModules(link), isTerminal(STDERR_FILENO)).toUtf8().constData(), stderr);
  std::fflush(stderr);
}

// Whether pid is a ferrow sending or resuming, which a SIGTERM pauses.
bool isFerrowUploading(pid_t pid) {
  QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return false;
  // The kernel separates the arguments in cmdline with NUL bytes. A process without any, such as a
  // zombie, gives an empty argv[0] and so false. The check keeps the SIGTERM in _revoke from going
  // to a program that is not sending.
  const QList<QByteArray> argv = file.readAll().split('\0');
  if (argv.isEmpty() || !argv[0].endsWith("ferrow")) return false;
  return argv.contains("send") || argv.contains("resume");
}

// Replaces this process with ferrow args again; returns only when it could not.
void runAgain(const QStringList& args) {
  // The keyring session's watch must reach the new program too.
  if (insideHeadlessKeyring()) ::fcntl(kWrapperFd, F_SETFD, 0);
  std::vector<QByteArray> bytes = {QFile::encodeName(QCoreApplication::applicationFilePath())};
  for (const QString& a : args) bytes.push_back(a.toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& b : bytes) argv.push_back(b.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
}

// Who can download the file now, how often, and until when.
QString readySentence(const TransferRecord& r) {
  const QString who = r.password ? QStringLiteral("Anyone with this link and its password")
                                 : QStringLiteral("Anyone with this link");
  // Each optional piece brings its own leading space, so a missing one leaves no gap: a limit of 3
  // gives " 3 times", a limit of 1 " once", no limit nothing.
  const QString times =
      r.maxDownloads ? (*r.maxDownloads == 1 ? QStringLiteral(" once")
                                             : QStringLiteral(" %1 times").arg(*r.maxDownloads))
                     : QString();
  const QString apart = r.password ? QStringLiteral(" Send the password another way than the link.")
                                   : QString();
  return QStringLiteral("Ready. %1 can download the file%2; it expires %3.%4")
      .arg(who, times, fmtExpiry(r.expiresAt), apart);
}

}  // namespace

// Runs start() to its end while showing progress and taking signals, then gives back its result or
// its exception. currentId is a function because the id can change while the operation runs; it is
// asked anew when a state is shown and when a signal comes. A pause does not end the wait: the
// operation itself has to return or throw first.
template <typename T>
QCoro::Task<T> Cli::_watch(std::function<QCoro::Task<T>()> start,
                           std::function<QString()> currentId) {
  auto& transfers = _p.transfersProvider();
  ProgressLine line(isTerminal(STDERR_FILENO));
  const auto connection = QObject::connect(&transfers, &TransfersNotifier::changed, [&] {
    if (!sayingAsItComes()) return;
    if (const auto& state = transfers.value().value()) line.show(*state, currentId());
  });
  setInterruptHandler([&transfers, currentId](int signal) {
    const QString id = currentId();
    err(QStringLiteral("\nPausing after the parts in flight…") + interruptedBy(signal));
    // Said if a second signal ends the program before the pause is saved.
    setInterruptNote(isTransferId(id) && !isTemporaryId(id)
                         ? QStringLiteral("Ended at once. Continue with: ferrow resume %1").arg(shortId(id))
                         : QStringLiteral("Ended before the transfer was created; nothing was sent."));
    transfers.pause(id);
  });
  std::exception_ptr error;
  using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
  // std::optional<void> cannot exist, so a void operation gets a bool that stays unused. For other
  // types the slot is filled unless error is set, which is why the rethrow comes before *result is
  // read.
  std::optional<Slot> result;
  try {
    auto operation = start();
    if constexpr (std::is_void_v<T>)
      co_await operation;
    else
      result = co_await operation;
  } catch (...) {
    error = std::current_exception();
  }
  // From here on a signal ends the program at once, and the note goes too because its advice no
  // longer fits. The connection must go before line does, since its lambda refers to line; finish
  // comes after that, so no late state reopens the line.
  setInterruptHandler({});
  setInterruptNote({});
  QObject::disconnect(connection);
  line.finish();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

// Gives the exit code for the record's status once the operation is over. A paused transfer and
// one stopped before creation both give kInterrupted; revoked and failed ones give kFailed.
QCoro::Task<int> Cli::_outcome(const QString& id, bool qr, bool json) {
  auto& transfers = _p.transfersProvider();
  const auto record = transfers.value().value()->byId(id);
  if (!record) {
    err(QStringLiteral("Stopped before the transfer was created; nothing was sent."));
    co_return kInterrupted;
  }
  switch (record->status) {
    case TransferStatus::ready: {
      const auto link = co_await transfers.shareLink(id);
      if (!link) {
        err(QStringLiteral("ferrow: the transfer is ready, but its key is no longer in the "
                           "keychain, so no link can be made."));
        co_return kFailed;
      }
      err(readySentence(*record));
      if (qr) drawQr(*link);
      if (json) {
        const Json object = {{"id", record->id.toStdString()},
                             {"link", link->toStdString()},
                             {"name", record->name.toStdString()},
                             {"size", record->size},
                             {"expiresAt", isoTime(record->expiresAt).toStdString()}};
        out(QString::fromStdString(object.dump()));
      } else {
        out(*link);
      }
      co_return kOk;
    }
    case TransferStatus::paused:
      err(QStringLiteral("Paused with %1 of %2 parts uploaded. Continue with: ferrow resume %3")
              .arg(record->doneChunks)
              .arg(record->chunkCount)
              .arg(shortId(id)));
      co_return kInterrupted;
    case TransferStatus::revoked:
      err(QStringLiteral("ferrow: the transfer was revoked."));
      co_return kFailed;
    default:
      // The sentence says what to do, unless that is a resume: then it names the command.
      err(QStringLiteral("ferrow: ") +
          printable(record->error.value_or(QStringLiteral("the upload failed."))));
      if (resumeHelps(*record))
        err(QStringLiteral("Continue with: ferrow resume %1").arg(shortId(id)));
      co_return kFailed;
  }
}

// Gives the options to send with, or the exit code when the command must stop. The download limit
// is checked first because it needs nothing else; expiry and features need the service's plan, and
// the password comes last, so nobody types one for a send that is then refused here.
QCoro::Task<std::variant<SendOptions, int>> Cli::_sendOptions(ParsedArgs a) {
  const QString expires = a.values.value(QStringLiteral("--expires"));
  const QString downloads = a.values.value(QStringLiteral("--downloads"));
  const QString passwordFile = a.values.value(QStringLiteral("--password-file"));
  const bool askPassword = a.flags.contains(QStringLiteral("--password"));
  SendOptions options;
  // A send without options needs no plan, so no request is made here. A missing option reads as an
  // empty string, and so does one given an empty value.
  if (expires.isEmpty() && downloads.isEmpty() && passwordFile.isEmpty() && !askPassword)
    co_return options;
  const auto usage = [](const std::exception& e) {
    err(QStringLiteral("ferrow: ") + QString::fromStdString(e.what()));
    err(QStringLiteral("Try `ferrow help send`."));
    return kUsage;
  };
  try {
    if (!downloads.isEmpty()) options.link.maxDownloads = downloadsFromWord(downloads);
  } catch (const std::invalid_argument& e) {
    co_return usage(e);
  }

  // What the service offers decides, before a password is asked for.
  const QUrl service = _p.settings().apiBase;
  std::optional<PlanInfo> plan;
  std::exception_ptr error;
  try {
    auto starting = _p.engineProvider();
    const std::shared_ptr<Engine> engine = co_await starting;
    plan = co_await engine->api()->me();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    const auto why = unreachable(error, service);
    err(QStringLiteral("ferrow: %1 Nothing was sent.")
            .arg(why ? *why
                     : QStringLiteral("The transfer service did not say which link options it "
                                      "offers: ") +
                           TransfersNotifier::_friendly(error)));
    co_return kFailed;
  }
  try {
    if (!expires.isEmpty()) options.link.expiresIn = expiryFromWord(expires, plan->ttl);
  } catch (const std::invalid_argument& e) {
    co_return usage(e);
  }
  // Asked for, even when it sends nothing (max): the service must offer the choice.
  SendOptions wanted = options;
  // expiryFromWord may leave expiresIn unset, so the plan's own lifetime stands in for it;
  // otherwise wanted would look as if no expiry had been asked for.
  if (!expires.isEmpty()) wanted.link.expiresIn = options.link.expiresIn.value_or(plan->ttl.count());
  // The password is not read yet: an empty one that is set only marks that one is wanted. wanted
  // serves this check alone, and options goes back to the caller.
  if (askPassword || !passwordFile.isEmpty()) wanted.password = QString();
  if (const auto missing = missingFeature(wanted, *plan, service.authority())) {
    err(QStringLiteral("ferrow: ") + *missing);
    co_return kFailed;
  }
  try {
    // Both functions throw std::runtime_error with a finished sentence, printed below as it is. If
    // both options came through, the typed password would replace the one from the file.
    if (!passwordFile.isEmpty()) options.password = passwordFromFile(passwordFile);
    if (askPassword) options.password = askNewPassword();
  } catch (const std::runtime_error& e) {
    err(QStringLiteral("ferrow: ") + QString::fromStdString(e.what()));
    co_return kFailed;
  }
  co_return options;
}

QCoro::Task<int> Cli::_send(QString path, bool qr, bool json, SendOptions options) {
  auto& transfers = _p.transfersProvider();
  // The send runs under a temporary id first, then under the server's id.
  auto id = std::make_shared<QString>();
  std::exception_ptr error;
  try {
    const TransfersNotifier::RecordId onRecord = [id](const QString& made) { *id = made; };
    const std::function<QCoro::Task<TransferRecord>()> start = [&transfers, path, onRecord,
                                                                  options] {
      return transfers.send(path, onRecord, options);
    };
    const std::function<QString()> current = [id] { return *id; };
    auto watching = _watch(start, current);
    co_await watching;
  } catch (...) {
    // C++ does not allow co_await inside a catch block, and a branch below waits for the account,
    // so the exception is kept for later.
    error = std::current_exception();
  }
  // The service could not be reached before the transfer existed there: name where.
  if (error && (id->isEmpty() || isTemporaryId(*id))) {
    if (const auto why = unreachable(error, _p.settings().apiBase)) {
      err(QStringLiteral("ferrow: %1 Nothing was sent.").arg(*why));
      co_return kFailed;
    }
  }
  if (error && id->isEmpty()) {
    // Refused before any record was made: missing file, a folder, no permission, too large.
    err(QStringLiteral("ferrow: %1: %2").arg(path, TransfersNotifier::_friendly(error)));
    // Too large for the plan, which was known before hashing: without an account, signing
    // in raises it.
    const auto& records = transfers.value().value()->records;
    // No id was reported, so the refused file is looked for in the first record; comparing
    // absolute paths keeps a refusal of another file from counting. This is worked out before the
    // co_await below, during which the state may change.
    const bool overLimit = !records.isEmpty() && records.first().failure == FailureKind::planLimit &&
                           records.first().path == QFileInfo(path).absoluteFilePath();
    if (overLimit) co_await _p.accountProvider().ready();
    if (overLimit && !_p.accountProvider().value().value().value_or(Account::signedOut()).email)
      err(QStringLiteral("Signing in with a Halcyra account (ferrow login EMAIL) raises the limit."));
    co_return kFailed;
  }
  // An error that gets here left an id behind, so it is not printed itself: _outcome tells the
  // failure from the record, or says the transfer stopped when there is no record.
  co_return co_await _outcome(*id, qr, json);
}

// Resumes the transfer, or says why that cannot work. The caller must make sure that id names a
// loaded record, since the lookup is dereferenced directly; _remove and _link rely on the same.
QCoro::Task<int> Cli::_resume(QString id) {
  auto& transfers = _p.transfersProvider();
  const auto record = *transfers.value().value()->byId(id);
  const QString name = printable(record.name);
  if (!resumeHelps(record)) {
    const QString cannot = QStringLiteral("ferrow: %1 cannot be resumed: ").arg(name);
    // The status is taken as of now, so that a link whose time has run out can be told apart from
    // a live one. Only ready gives kOk, since nothing is left to upload; the other cases break to
    // kFailed.
    switch (record.effectiveStatus(Timestamp::now())) {
      case TransferStatus::ready:
        err(QStringLiteral("ferrow: %1 is uploaded already; its link expires %2. Show it with: "
                           "ferrow link %3")
                .arg(name, fmtExpiry(record.expiresAt), shortId(id)));
        co_return kOk;
      case TransferStatus::revoked:
        err(cannot + QStringLiteral("it was revoked."));
        break;
      case TransferStatus::expired:
        err(cannot + QStringLiteral("it expired %1.").arg(rowDate(record.expiresAt)));
        break;
      case TransferStatus::preparing:
      case TransferStatus::uploading:
        err(cannot + QStringLiteral("it is being uploaded right now."));
        break;
      default:
        err(cannot + printable(record.error.value_or(QStringLiteral("it never reached the server."))));
        break;
    }
    co_return kFailed;
  }
  std::exception_ptr error;
  try {
    const std::function<QCoro::Task<void>()> start = [&transfers, id] {
      return transfers.resume(id);
    };
    const std::function<QString()> current = [id] { return id; };
    auto watching = _watch(start, current);
    co_await watching;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    err(QStringLiteral("ferrow: ") + TransfersNotifier::_friendly(error));
    co_return kFailed;
  }
  co_return co_await _outcome(id, false, false);
}

// Revokes the link, and also succeeds when it was revoked before, so the command can be repeated.
// When another process holds the transfers and is still uploading this one, that process is
// stopped and waited for, and the whole command starts over; otherwise revoke is called directly.
QCoro::Task<int> Cli::_revoke(QString id) {
  auto& transfers = _p.transfersProvider();
  const auto record = transfers.value().value()->byId(id);
  if (record && record->status == TransferStatus::revoked) {
    err(QStringLiteral("Already revoked: the link no longer works."));
    co_return kOk;
  }
  // Still uploading in another ferrow: that one is paused first (as a SIGTERM does), then
  // this command runs again with the transfers to itself.
  if (transfers.heldElsewhere() && record && isInProgress(*record) && transfers.holder() &&
      isFerrowUploading(pid_t(*transfers.holder()))) {
    const pid_t holder = pid_t(*transfers.holder());
    err(QStringLiteral("Stopping the upload of %1 in process %2 first…")
            .arg(printable(record->name))
            .arg(holder));
    ::kill(holder, SIGTERM);
    // Signal 0 delivers nothing and only tests whether the process still exists. waited adds up
    // the sleeps: the last value let through is 120,000, so the loop gives up after 1,201 sleeps
    // of 100 ms, about two minutes.
    for (int waited = 0; ::kill(holder, 0) == 0; waited += 100) {
      if (waited > 120'000) {
        err(QStringLiteral("ferrow: process %1 did not stop its upload; nothing was revoked.").arg(holder));
        co_return kFailed;
      }
      const std::chrono::milliseconds poll(100);
      co_await QCoro::sleepFor(poll);
    }
    // On success this does not return, so the lines after it handle only a failed execv. The
    // process id stays the same, so whoever started this command gets the new run's exit code.
    runAgain(_args);
    err(QStringLiteral("ferrow: could not run again: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    co_return kFailed;
  }
  std::exception_ptr error;
  try {
    co_await _p.transfersProvider().revoke(id);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    err(QStringLiteral("ferrow: could not revoke: ") + TransfersNotifier::_friendly(error));
    co_return kFailed;
  }
  err(QStringLiteral("Revoked: the link no longer works and the server has deleted the file."));
  co_return kOk;
}

QCoro::Task<int> Cli::_remove(QString id, bool force) {
  auto& transfers = _p.transfersProvider();
  // A copy, because the closing message still needs the record after remove has taken it out of
  // the list.
  const TransferRecord record = *transfers.value().value()->byId(id);
  // Hidden from the list, a live link would go on working and counting against the plan.
  if (record.isLive() && !force) {
    err(QStringLiteral("ferrow: %1 is still live: its link works until %2. Revoke it first "
                       "(ferrow revoke %3), or remove it anyway with --force.")
            .arg(printable(record.name), fmtExpiry(record.expiresAt), shortId(id)));
    co_return kFailed;
  }
  co_await transfers.remove(id);
  if (record.isLive())
    err(QStringLiteral("Removed from the list. Its link keeps working until it expires %1.")
            .arg(fmtExpiry(record.expiresAt)));
  else
    err(QStringLiteral("Removed from the list."));
  co_return kOk;
}

QCoro::Task<int> Cli::_link(QString id, bool qr) {
  auto& transfers = _p.transfersProvider();
  const TransferRecord record = *transfers.value().value()->byId(id);
  const QString name = printable(record.name);
  switch (record.effectiveStatus(Timestamp::now())) {
    case TransferStatus::ready:
      break;
    case TransferStatus::revoked:
      err(QStringLiteral("ferrow: %1 was revoked: its link no longer works.").arg(name));
      co_return kFailed;
    case TransferStatus::expired:
      // Both texts go in through one arg call: with two chained calls, the second would also
      // replace a %2 that stands in the file name itself.
      err(QStringLiteral("ferrow: %1 expired %2: its link no longer works.")
              .arg(name, rowDate(record.expiresAt)));
      co_return kFailed;
    default:
      // The link of an unfinished upload would show the receiver missing parts.
      err(QStringLiteral("ferrow: %1 is not uploaded completely, so its link would not work yet.")
              .arg(name));
      if (resumeHelps(record))
        err(QStringLiteral("Finish it with: ferrow resume %1").arg(shortId(id)));
      else if (record.error)
        err(printable(*record.error));
      co_return kFailed;
  }
  const auto link = co_await transfers.shareLink(id);
  if (!link) {
    err(QStringLiteral("ferrow: no link can be made for %1: its key is no longer in the "
                       "keychain.")
            .arg(name));
    co_return kFailed;
  }
  if (qr) drawQr(*link);
  out(*link);
  co_return kOk;
}

QCoro::Task<int> Cli::_clear() {
  // Waits for _ready itself, whereas _resume, _remove and _link read the loaded state straight
  // away. When that fails, the command stops before removing anything.
  if (!co_await _ready()) co_return kFailed;
  auto clearing = clearFinished(_p.transfersProvider());
  const int removed = co_await clearing;
  err(QStringLiteral("Removed %1 finished transfer%2.").arg(removed).arg(removed == 1 ? "" : "s"));
  co_return kOk;
}

}  // namespace kavro::cli
