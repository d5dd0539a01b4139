#include "cli.h"

#include "account_notifier.h"
#include "commands.h"
#include "errors.h"
#include "format.h"
#include "get_command.h"
#include "headless_keyring.h"
#include "help.h"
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
#include <QHash>
#include <QJsonDocument>
#include <QSet>
#include <qcoro/qcorosignal.h>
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

// Every line goes through printable: what is printed here mixes our sentences with file
// names and the service's words, and a terminal must never take those as commands.
void out(const QString& text) {
  std::fputs((printable(text, true) + u'\n').toLocal8Bit().constData(), stdout);
  std::fflush(stdout);
}
// What standard error gets: every line as it comes; with --quiet, the lines only when the
// command fails; with --json, only one JSON object, when it fails.
enum class Said { asItComes, quiet, json };
Said said = Said::asItComes;
QStringList held;

void err(const QString& text) {
  if (said != Said::asItComes) {
    held << text;
    return;
  }
  std::fputs((printable(text, true) + u'\n').toLocal8Bit().constData(), stderr);
  std::fflush(stderr);
}

// The held lines of a failed command, after it ended with status.
void sayHeld(int status) {
  const Said mode = std::exchange(said, Said::asItComes);
  const QStringList lines = std::exchange(held, {});
  if (mode == Said::asItComes || status == kOk) return;
  if (mode == Said::quiet) {
    for (const QString& line : lines) err(line);
    return;
  }
  QStringList message;
  for (QString line : lines) {
    line = line.trimmed();
    if (line.startsWith(QStringLiteral("ferrow: "))) line = line.mid(8);
    if (!line.isEmpty() && !line.startsWith(QStringLiteral("Try `ferrow help"))) message << line;
  }
  const char* code = status == kUsage ? "usage" : status == kInterrupted ? "interrupted" : "failed";
  const Json object = {{"error", code}, {"message", printable(message.join(u' ')).toStdString()}};
  std::fputs((object.dump() + '\n').c_str(), stderr);
  std::fflush(stderr);
}

// Ids are long; eight characters are enough to tell a person's transfers apart.
QString shortId(const QString& id) { return isTemporaryId(id) ? id : id.left(8); }

}  // namespace

std::optional<QString> takeServerOption(QStringList& args) {
  std::optional<QString> server;
  for (qsizetype i = 0; i < args.size() && args[i] != u"--";) {
    if (args[i] == u"--server") {
      server = i + 1 < args.size() ? args[i + 1] : QString();
      args.remove(i, i + 1 < args.size() ? 2 : 1);
    } else if (args[i].startsWith(u"--server=")) {
      server = args[i].mid(9);
      args.remove(i);
    } else {
      ++i;
    }
  }
  return server;
}

std::variant<ParsedArgs, QString> parseArgs(const QString& command, const QStringList& args) {
  const Command* accepts = findCommand(command);
  if (!accepts) return QStringLiteral("unknown command \"%1\"").arg(command);
  ParsedArgs parsed;
  bool options = true;
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    if (options && a == u"--") {
      options = false;
    } else if (options && a.size() > 1 && a.startsWith(u'-') &&
               // An id may begin with "-" (its alphabet has one): for commands that take
               // an ID, only their own options are options.
               (accepts->operand != u"ID" || accepts->flags.contains(a) ||
                accepts->valued.contains(a))) {
      if (accepts->flags.contains(a)) {
        parsed.flags.insert(a);
      } else if (accepts->valued.contains(a)) {
        if (i + 1 >= args.size()) return QStringLiteral("%1 needs a value").arg(a);
        parsed.values.insert(a, args[++i]);
      } else {
        return QStringLiteral("%1 has no option %2").arg(command, a);
      }
    } else {
      parsed.operands << a;
    }
  }
  const auto count = parsed.operands.size();
  if (accepts->operands >= 0 && count != accepts->operands) {
    if (accepts->operands == 0)
      return QStringLiteral("%1 takes no %2").arg(command, count ? "arguments" : "");
    return QStringLiteral("%1 takes one %2").arg(command, accepts->operand);
  }
  if (accepts->operands < 0 && count > 1)
    return QStringLiteral("%1 takes at most one %2").arg(command, accepts->operand);
  return parsed;
}

namespace {

// A name as long as a list column allows: its start and its end (where the extension
// is), with an ellipsis between.
QString elideMiddle(const QString& text, int most) {
  if (text.size() <= most) return text;
  const int tail = most / 3;
  return text.left(most - tail - 1) + u'\u2026' + text.right(tail);
}

// The QR code of a link on standard error, so standard output stays the link alone.
void drawQr(const QString& link) {
  std::fputs(halfBlockQr(qrModules(link), isTerminal(STDERR_FILENO)).toUtf8().constData(), stderr);
  std::fflush(stderr);
}

// Whether pid is a ferrow sending or resuming, which a SIGTERM pauses.
bool isFerrowUploading(pid_t pid) {
  QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return false;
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

}  // namespace

QCoro::Task<int> Cli::run(QStringList args) {
  _args = args;
  // Known before anything is said, so that even a usage error comes as asked.
  const qsizetype end = args.contains(QStringLiteral("--")) ? args.indexOf(QStringLiteral("--")) : args.size();
  if (args.mid(0, end).contains(QStringLiteral("--json")))
    said = Said::json;
  else if (args.mid(0, end).contains(QStringLiteral("--quiet")))
    said = Said::quiet;
  std::exception_ptr error;
  int status = kFailed;
  try {
    auto dispatching = _dispatch(args);
    status = co_await dispatching;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) err(QStringLiteral("ferrow: ") + TransfersNotifier::_friendly(error));
  sayHeld(status);
  co_return status;
}

QCoro::Task<int> Cli::_dispatch(QStringList args) {
  const auto bad = [](const QString& why, const QString& command = {}) {
    err(QStringLiteral("ferrow: ") + why);
    err(command.isEmpty() ? QStringLiteral("Try `ferrow help`.")
                          : QStringLiteral("Try `ferrow help %1`.").arg(command));
    return kUsage;
  };
  if (args.isEmpty()) co_return bad(QStringLiteral("no command given"));
  const QString command = args.takeFirst();

  if (command == u"--help" || command == u"-h") {
    out(usage());
    co_return kOk;
  }
  if (command == u"--version" || command == u"-V") {
    const auto& info = _p.platform()->packageInfo;
    out(QStringLiteral("ferrow (%1) %2").arg(info.appName, info.versionText()));
    co_return kOk;
  }
  if (!findCommand(command)) co_return bad(QStringLiteral("unknown command \"%1\"").arg(command));
  // `ferrow COMMAND --help`, wherever it stands before a --.
  const qsizetype end = args.contains(QStringLiteral("--")) ? args.indexOf(QStringLiteral("--")) : args.size();
  const QStringList options = args.mid(0, end);
  if (options.contains(QStringLiteral("--help")) || options.contains(QStringLiteral("-h"))) {
    out(*commandHelp(command));
    co_return kOk;
  }
  const auto parsing = parseArgs(command, args);
  if (const auto* why = std::get_if<QString>(&parsing)) co_return bad(*why, command);
  const ParsedArgs a = std::get<ParsedArgs>(parsing);
  const QString operand = a.operands.value(0);

  if (command == u"help") {
    if (operand.isEmpty()) {
      out(usage());
      co_return kOk;
    }
    const auto help = commandHelp(operand);
    if (!help) co_return bad(QStringLiteral("unknown command \"%1\"").arg(operand));
    out(*help);
    co_return kOk;
  }
  // Receiving needs only the link, none of the sender's state.
  if (command == u"get" || command == u"info") co_return co_await runGet(command, a);
  const bool qr = a.flags.contains(QStringLiteral("--qr"));
  const bool json = a.flags.contains(QStringLiteral("--json"));
  if (command == u"send") co_return co_await _send(operand, qr, json);
  if (command == u"list") {
    const bool withKeys = a.flags.contains(QStringLiteral("--with-keys"));
    if (withKeys && !json) co_return bad(QStringLiteral("--with-keys goes with --json"), command);
    co_return co_await _list(json, withKeys);
  }
  if (command == u"login") {
    const bool passwordStdin = a.flags.contains(QStringLiteral("--password-stdin"));
    co_return co_await _login(operand, passwordStdin);
  }
  if (command == u"logout") co_return co_await _logout();
  if (command == u"account") co_return co_await _account();
  if (!co_await _ready()) co_return kFailed;
  if (command == u"clear") co_return co_await _clear();
  const auto id = _find(operand);
  if (!id) co_return kFailed;
  if (command == u"resume") co_return co_await _resume(*id);
  if (command == u"link") co_return co_await _link(*id, qr);
  if (command == u"revoke") co_return co_await _revoke(*id);
  const bool force = a.flags.contains(QStringLiteral("--force"));
  co_return co_await _remove(*id, force);
}

QCoro::Task<bool> Cli::_ready() {
  auto& transfers = _p.transfersProvider();
  co_await transfers.ready();
  if (transfers.value().hasError()) {
    err(QStringLiteral("ferrow: could not start: ") +
        TransfersNotifier::_friendly(transfers.value().error()));
    co_return false;
  }
  co_return true;
}

std::optional<QString> Cli::_find(const QString& prefix) {
  QStringList matches;
  for (const auto& r : _p.transfersProvider().value().value()->records) {
    if (r.id == prefix) return r.id;
    if (r.id.startsWith(prefix)) matches << r.id;
  }
  if (matches.size() == 1) return matches[0];
  if (matches.isEmpty())
    err(QStringLiteral("ferrow: no transfer with an id beginning \"%1\"; see `ferrow list`.")
            .arg(prefix));
  else
    err(QStringLiteral("ferrow: \"%1\" fits %2 transfers; give more of the id.")
            .arg(prefix)
            .arg(matches.size()));
  return std::nullopt;
}

template <typename T>
QCoro::Task<T> Cli::_watch(std::function<QCoro::Task<T>()> start,
                           std::function<QString()> currentId) {
  auto& transfers = _p.transfersProvider();
  ProgressLine line(isTerminal(STDERR_FILENO));
  const auto connection = QObject::connect(&transfers, &TransfersNotifier::changed, [&] {
    if (said != Said::asItComes) return;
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
  setInterruptHandler({});
  setInterruptNote({});
  QObject::disconnect(connection);
  line.finish();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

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
      err(QStringLiteral("Ready. Anyone with this link can download the file; it expires %1.")
              .arg(fmtExpiry(record->expiresAt)));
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

QCoro::Task<int> Cli::_send(QString path, bool qr, bool json) {
  if (!co_await _ready()) co_return kFailed;
  auto& transfers = _p.transfersProvider();
  // The send runs under a temporary id first, then under the server's id.
  auto id = std::make_shared<QString>();
  std::exception_ptr error;
  try {
    const TransfersNotifier::RecordId onRecord = [id](const QString& made) { *id = made; };
    const std::function<QCoro::Task<TransferRecord>()> start = [&transfers, path, onRecord] {
      return transfers.send(path, onRecord);
    };
    const std::function<QString()> current = [id] { return *id; };
    auto watching = _watch(start, current);
    co_await watching;
  } catch (...) {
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
    const bool overLimit = !records.isEmpty() && records.first().failure == FailureKind::planLimit &&
                           records.first().path == QFileInfo(path).absoluteFilePath();
    if (overLimit) co_await _p.accountProvider().ready();
    if (overLimit && !_p.accountProvider().value().value().value_or(Account::signedOut()).email)
      err(QStringLiteral("Signing in with a Halcyra account (ferrow login EMAIL) raises the limit."));
    co_return kFailed;
  }
  co_return co_await _outcome(*id, qr, json);
}

QCoro::Task<int> Cli::_resume(QString id) {
  auto& transfers = _p.transfersProvider();
  const auto record = *transfers.value().value()->byId(id);
  const QString name = printable(record.name);
  if (!resumeHelps(record)) {
    const QString cannot = QStringLiteral("ferrow: %1 cannot be resumed: ").arg(name);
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

QCoro::Task<int> Cli::_list(bool json, bool withKeys) {
  if (!co_await _ready()) co_return kFailed;
  auto& transfers = _p.transfersProvider();
  const TransfersState state = *transfers.value().value();
  const Timestamp now = Timestamp::now();
  if (json) {
    Json list = Json::array();
    for (const auto& r : state.records) {
      Json item = r.toJson();
      item["created"] = isoTime(r.created).toStdString();
      item["expiresAt"] = isoTime(r.expiresAt).toStdString();
      item["effectiveStatus"] = statusName(r.effectiveStatus(now)).toStdString();
      if (withKeys) {
        const QString id = r.id;
        const auto link = co_await transfers.shareLink(id);
        item["shareLink"] = link ? Json(link->toStdString()) : Json(nullptr);
      }
      list.push_back(item);
    }
    out(QString::fromStdString(list.dump(2)));
    co_return kOk;
  }
  out(countLine(state, now));
  if (transfers.heldElsewhere())
    err(QStringLiteral("Another ferrow or KAVROFerrow is sending: its transfer shows as it was "
                       "last saved."));
  if (state.records.isEmpty()) co_return kOk;
  constexpr int kNameMost = 40;
  int nameWidth = 4;
  for (const auto& r : state.records)
    nameWidth = std::max<int>(nameWidth, elideMiddle(printable(r.name), kNameMost).size());
  const auto row = [&](const QString& id, const QString& status, const QString& size,
                       const QString& created, const QString& name, const QString& words) {
    // Padded by hand, not by arg(): a name holding "%1" must not take the words' place.
    return id.leftJustified(8) + QStringLiteral("  ") + status.leftJustified(9) +
           QStringLiteral("  ") + size.rightJustified(9) + QStringLiteral("  ") +
           created.leftJustified(12) + QStringLiteral("  ") + name.leftJustified(nameWidth) +
           QStringLiteral("  ") + words;
  };
  out(row(QStringLiteral("ID"), QStringLiteral("STATUS"), QStringLiteral("SIZE"),
          QStringLiteral("CREATED"), QStringLiteral("NAME"), QStringLiteral("DETAILS"))
          .trimmed());
  for (const auto& r : state.records)
    out(row(shortId(r.id), statusName(r.effectiveStatus(now)), fmtBytes(r.size), rowDate(r.created),
            elideMiddle(printable(r.name), kNameMost),
            printable(detailWords(r, state.progress.value(r.id), now))));
  co_return kOk;
}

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
    for (int waited = 0; ::kill(holder, 0) == 0; waited += 100) {
      if (waited > 120'000) {
        err(QStringLiteral("ferrow: process %1 did not stop its upload; nothing was revoked.").arg(holder));
        co_return kFailed;
      }
      const std::chrono::milliseconds poll(100);
      co_await QCoro::sleepFor(poll);
    }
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
  if (!co_await _ready()) co_return kFailed;
  auto clearing = clearFinished(_p.transfersProvider());
  const int removed = co_await clearing;
  err(QStringLiteral("Removed %1 finished transfer%2.").arg(removed).arg(removed == 1 ? "" : "s"));
  co_return kOk;
}

QCoro::Task<int> Cli::_login(QString email, bool passwordFromStdin) {
  auto& account = _p.accountProvider();
  co_await account.ready();
  // Said before the password is asked for: where it will go.
  err(QStringLiteral("Signing in at %1").arg(_p.settings().panelBase.toString()));
  const auto password = passwordFromStdin ? readSecretLine({})
                                          : readSecretLine(QStringLiteral("Password: "));
  if (!password || password->isEmpty()) {
    err(QStringLiteral("ferrow: no password given."));
    co_return kUsage;
  }

  std::exception_ptr error;
  try {
    co_await account.signIn(email, *password);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    err(QStringLiteral("ferrow: ") + TransfersNotifier::_friendly(error));
    co_return kFailed;
  }
  co_return co_await _account();
}

QCoro::Task<int> Cli::_logout() {
  auto& account = _p.accountProvider();
  co_await account.ready();
  co_await account.signOut();
  err(QStringLiteral("Signed out."));
  co_return kOk;
}

QCoro::Task<int> Cli::_account() {
  auto& account = _p.accountProvider();
  co_await account.ready();
  if (account.value().hasError()) {
    err(QStringLiteral("ferrow: could not read the account: ") + TransfersNotifier::_friendly(account.value().error()));
    co_return kFailed;
  }
  co_await account.refresh();
  const Account a = *account.value().value();
  const QString panel = _p.settings().panelBase.toString();
  if (!a.email) {
    out(QStringLiteral("Not signed in (Free) at %1.").arg(panel));
    co_return kOk;
  }
  out(QStringLiteral("Signed in as %1 at %2").arg(*a.email, panel));
  if (a.plan)
    out(QStringLiteral("Plan: %1, up to %2 per transfer, links live %3 days")
            .arg(a.isPlus() ? QStringLiteral("Plus") : QStringLiteral("Free"),
                 fmtBytes(a.plan->maxBytes))
            .arg(a.plan->ttl.count() / 86400));
  else
    out(QStringLiteral("Plan: could not be checked right now."));
  co_return kOk;
}

}  // namespace kavro::cli
