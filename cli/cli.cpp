#include "cli.h"

#include "account_notifier.h"
#include "errors.h"
#include "format.h"
#include "get_command.h"
#include "progress_line.h"
#include "terminal.h"
#include "transfer_rows.h"
#include "transfers_notifier.h"

#include <QJsonDocument>
#include <qcoro/qcorosignal.h>

#include <cstdio>

#include <unistd.h>

namespace kavro::cli {
namespace {

// Every line goes through printable: what is printed here mixes our sentences with file
// names and the service's words, and a terminal must never take those as commands.
void out(const QString& text) {
  std::fputs((printable(text, true) + u'\n').toLocal8Bit().constData(), stdout);
  std::fflush(stdout);
}
void err(const QString& text) {
  std::fputs((printable(text, true) + u'\n').toLocal8Bit().constData(), stderr);
  std::fflush(stderr);
}

// Ids are long; eight characters are enough to tell a person's transfers apart.
QString shortId(const QString& id) { return isTemporaryId(id) ? id : id.left(8); }

}  // namespace

QString usage() {
  return QStringLiteral(
      "Usage: ferrow COMMAND [ARGS]\n"
      "Send a file through an end-to-end encrypted link.\n"
      "\n"
      "Commands:\n"
      "  send FILE            encrypt and upload FILE; prints its share link last\n"
      "  get LINK [-o PATH] [--force]\n"
      "                       download, decrypt and check a link's file; prints its path\n"
      "                       last; never overwrites a file unless --force\n"
      "  info LINK            name, size, type and expiry of a link's file\n"
      "  list [--json]        the transfers this machine knows\n"
      "  resume ID            continue a paused or failed upload\n"
      "  link ID              print the share link of a transfer\n"
      "  revoke ID            delete a transfer from the server\n"
      "  remove ID            drop a transfer from the list (the server keeps it)\n"
      "  clear                remove every finished transfer from the list\n"
      "  login EMAIL [--password-stdin]\n"
      "                       sign in with a Halcyra account\n"
      "  logout               sign out\n"
      "  account              the signed-in account and its plan\n"
      "  --version            the version of ferrow\n"
      "  --help               this text\n"
      "\n"
      "ID may be any unique beginning of a transfer's id, as `ferrow list` shows it.\n"
      "Ctrl-C during send or resume pauses the upload; `ferrow resume ID` continues it.\n"
      "Ctrl-C during get stops it; the same command again continues it.");
}

QCoro::Task<int> Cli::run(QStringList args) {
  std::exception_ptr error;
  try {
    auto dispatching = _dispatch(args);
    co_return co_await dispatching;
  } catch (...) {
    error = std::current_exception();
  }
  err(QStringLiteral("ferrow: ") + TransfersNotifier::_friendly(error));
  co_return kFailed;
}

QCoro::Task<int> Cli::_dispatch(QStringList args) {
  const auto bad = [](const QString& why) {
    err(QStringLiteral("ferrow: ") + why);
    err(QStringLiteral("Try `ferrow --help`."));
    return kUsage;
  };
  if (args.isEmpty()) co_return bad(QStringLiteral("no command given"));
  const QString command = args.takeFirst();
  // The one argument of a command, when it has exactly one that is not an option.
  const auto one = [&]() -> std::optional<QString> {
    if (args.size() == 1 && !args[0].startsWith(u"--")) return args[0];
    return std::nullopt;
  };

  if (command == u"--help" || command == u"-h" || command == u"help") {
    out(usage());
    co_return kOk;
  }
  if (command == u"--version") {
    const auto& info = _p.platform()->packageInfo;
    out(QStringLiteral("ferrow (%1) %2").arg(info.appName, info.versionText()));
    co_return kOk;
  }
  // Receiving needs only the link, none of the sender's state.
  if (command == u"get" || command == u"info") co_return co_await runGet(command, args);
  if (command == u"send" || command == u"resume" || command == u"link" ||
      command == u"revoke" || command == u"remove") {
    const auto arg = one();
    if (!arg)
      co_return bad(command + (command == u"send" ? QStringLiteral(" takes one FILE")
                                                   : QStringLiteral(" takes one ID")));
    if (command == u"send") co_return co_await _send(*arg);
    if (!co_await _ready()) co_return kFailed;
    const auto id = _find(*arg);
    if (!id) co_return kFailed;
    if (command == u"resume") co_return co_await _resume(*id);
    if (command == u"link") co_return co_await _link(*id);
    if (command == u"revoke") co_return co_await _revoke(*id);
    co_return co_await _remove(*id);
  }
  if (command == u"list") {
    if (args.size() > 1 || (args.size() == 1 && args[0] != u"--json"))
      co_return bad(QStringLiteral("list takes only --json"));
    co_return co_await _list(!args.isEmpty());
  }
  if (command == u"clear" || command == u"logout" || command == u"account") {
    if (!args.isEmpty()) co_return bad(command + QStringLiteral(" takes no arguments"));
    if (command == u"clear") co_return co_await _clear();
    if (command == u"logout") co_return co_await _logout();
    co_return co_await _account();
  }
  if (command == u"login") {
    const bool fromStdin = args.removeAll(QStringLiteral("--password-stdin")) > 0;
    if (args.size() != 1 || args[0].startsWith(u"--"))
      co_return bad(QStringLiteral("login takes one EMAIL and optionally --password-stdin"));
    co_return co_await _login(args[0], fromStdin);
  }
  co_return bad(QStringLiteral("unknown command \"%1\"").arg(command));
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
    if (const auto& state = transfers.value().value()) line.show(*state, currentId());
  });
  setInterruptHandler([this, &transfers, currentId] {
    err(QStringLiteral("\nPausing after the parts in flight… (Ctrl-C again ends at once)"));
    transfers.pause(currentId());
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
  QObject::disconnect(connection);
  line.finish();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

QCoro::Task<int> Cli::_outcome(const QString& id) {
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
      out(*link);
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
      err(QStringLiteral("ferrow: ") +
          printable(record->error.value_or(QStringLiteral("the upload failed"))));
      // A transfer the server never created has nothing to resume: send it again.
      if (isTemporaryId(id))
        err(QStringLiteral("Nothing was uploaded; send the file again."));
      else if (record->canResume())
        err(QStringLiteral("Try again with: ferrow resume %1").arg(shortId(id)));
      co_return kFailed;
  }
}

QCoro::Task<int> Cli::_send(QString path) {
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
  if (error && id->isEmpty()) {
    // Refused before any record was made: missing file, a folder, no permission.
    err(QStringLiteral("ferrow: %1: %2").arg(path, TransfersNotifier::_friendly(error)));
    co_return kFailed;
  }
  co_return co_await _outcome(*id);
}

QCoro::Task<int> Cli::_resume(QString id) {
  auto& transfers = _p.transfersProvider();
  const auto record = *transfers.value().value()->byId(id);
  if (!record.canResume()) {
    err(QStringLiteral("ferrow: %1 cannot be resumed: it is %2.")
            .arg(printable(record.name), statusWords(record, std::nullopt)));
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
  co_return co_await _outcome(id);
}

QCoro::Task<int> Cli::_list(bool json) {
  if (!co_await _ready()) co_return kFailed;
  const TransfersState state = *_p.transfersProvider().value().value();
  const Timestamp now = Timestamp::now();
  if (json) {
    Json list = Json::array();
    for (const auto& r : state.records) {
      Json item = r.toJson();
      item["effectiveStatus"] = statusName(r.effectiveStatus(now)).toStdString();
      list.push_back(item);
    }
    out(QString::fromStdString(list.dump(2)));
    co_return kOk;
  }
  out(countLine(state, now));
  for (const auto& r : state.records) {
    out(QStringLiteral("%1  %2  %3  %4  %5  %6")
            .arg(shortId(r.id), -8)
            .arg(statusName(r.effectiveStatus(now)), -9)
            .arg(fmtBytes(r.size), 9)
            .arg(rowDate(r.created), -12)
            // One arg() for both: a name holding "%6" must not take the words' place.
            .arg(printable(r.name), printable(statusWords(r, state.progress.value(r.id), now))));
  }
  co_return kOk;
}

QCoro::Task<int> Cli::_revoke(QString id) {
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

QCoro::Task<int> Cli::_remove(QString id) {
  co_await _p.transfersProvider().remove(id);
  err(QStringLiteral("Removed from the list. A link already shared keeps working until it "
                     "expires; revoke first to stop it."));
  co_return kOk;
}

QCoro::Task<int> Cli::_link(QString id) {
  const auto link = co_await _p.transfersProvider().shareLink(id);
  if (!link) {
    err(QStringLiteral("ferrow: no link can be made for this transfer: it has no link yet, or "
                       "its key is no longer in the keychain."));
    co_return kFailed;
  }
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
  if (!a.email) {
    out(QStringLiteral("Not signed in (Free)."));
    co_return kOk;
  }
  out(QStringLiteral("Signed in as %1").arg(*a.email));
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
