/*
 * Turns the argument list into the run of one command and its exit status. run fixes the output
 * mode from the raw arguments, hands them to _dispatch, and turns an exception from there into a
 * sentence and kFailed. _dispatch answers help and version itself, checks the name against the
 * command table, parses the rest and awaits the method for that command. send, clear and the
 * commands that take an id await _ready first; for the latter, _find then turns what the user
 * typed into a full id.
 */
#include "cli.h"

#include "commands.h"
#include "get_command.h"
#include "help.h"
#include "output.h"
#include "terminal.h"
#include "transfers_notifier.h"

namespace kavro::cli {

QCoro::Task<int> Cli::run(QStringList args) {
  _args = args;
  // Known before anything is said, so that even a usage error comes as asked.
  const qsizetype end = args.contains(QStringLiteral("--")) ? args.indexOf(QStringLiteral("--")) : args.size();
  // Words after -- do not count: `send -- --json` leaves the mode alone. When both options are
  // given, --json wins.
  if (args.mid(0, end).contains(QStringLiteral("--json")))
    sayAs(Said::json);
  else if (args.mid(0, end).contains(QStringLiteral("--quiet")))
    sayAs(Said::quiet);
  std::exception_ptr error;
  int status = kFailed;
  try {
    auto dispatching = _dispatch(args);
    status = co_await dispatching;
  } catch (...) {
    error = std::current_exception();
  }
  // After an exception status still holds kFailed, because the assignment from co_await was not
  // reached.
  if (error) err(QStringLiteral("ferrow: ") + TransfersNotifier::_friendly(error));
  sayHeld(status);
  co_return status;
}

QCoro::Task<int> Cli::_dispatch(QStringList args) {
  // Returns kUsage after speaking, so that a caller can co_return it directly. When the command is
  // known, the hint leads to that command's own help.
  const auto bad = [](const QString& why, const QString& command = {}) {
    err(QStringLiteral("ferrow: ") + why);
    err(command.isEmpty() ? QStringLiteral("Try `ferrow help`.")
                          : QStringLiteral("Try `ferrow help %1`.").arg(command));
    return kUsage;
  };
  if (args.isEmpty()) co_return bad(QStringLiteral("no command given"));
  const QString command = args.takeFirst();

  // This and --version are no rows of the command table, so they must be answered before the
  // lookup below.
  if (command == u"--help" || command == u"-h") {
    out(usage());
    co_return kOk;
  }
  if (command == u"--version" || command == u"-V") {
    const auto& info = _p.platform()->packageInfo;
    out(QStringLiteral("ferrow (%1) %2").arg(info.appName, info.versionText()));
    co_return kOk;
  }
  // Past this point the name is in the table, which the dereference of commandHelp below relies
  // on.
  if (!findCommand(command)) co_return bad(QStringLiteral("unknown command \"%1\"").arg(command));
  // `ferrow COMMAND --help`, wherever it stands before a --.
  const qsizetype end = args.contains(QStringLiteral("--")) ? args.indexOf(QStringLiteral("--")) : args.size();
  const QStringList options = args.mid(0, end);
  // Looked for before parsing, so that `ferrow send --help` shows the help although FILE is
  // absent.
  if (options.contains(QStringLiteral("--help")) || options.contains(QStringLiteral("-h"))) {
    out(*commandHelp(command));
    co_return kOk;
  }
  const auto parsing = parseArgs(command, args);
  if (const auto* why = std::get_if<QString>(&parsing)) co_return bad(*why, command);
  const ParsedArgs a = std::get<ParsedArgs>(parsing);
  // value(0) gives an empty string when there is no operand, as with a bare `ferrow help`.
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
  if (command == u"send") {
    const bool asked = a.flags.contains(QStringLiteral("--password"));
    if (asked && a.values.contains(QStringLiteral("--password-file")))
      co_return bad(QStringLiteral("--password and --password-file: choose one"), command);
    // The options are checked before anything is read or sent.
    if (!co_await _ready()) co_return kFailed;
    auto choosing = _sendOptions(a);
    const auto chosen = co_await choosing;
    if (const int* status = std::get_if<int>(&chosen)) co_return *status;
    const SendOptions options = std::get<SendOptions>(chosen);
    co_return co_await _send(operand, qr, json, options);
  }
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
  // _find dereferences the provider's value, so it must stay behind the _ready check.
  const auto id = _find(operand);
  if (!id) co_return kFailed;
  if (command == u"resume") co_return co_await _resume(*id);
  if (command == u"link") co_return co_await _link(*id, qr);
  if (command == u"revoke") co_return co_await _revoke(*id);
  // Of the table's commands only remove is left here. A new command needs its own branch above, or
  // it would end up in this one.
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

// Collects the ids that begin with prefix and accepts a single hit. With ab12 and ab34 stored,
// "ab1" gives ab12, while "ab" fits 2 and is refused.
std::optional<QString> Cli::_find(const QString& prefix) {
  QStringList matches;
  for (const auto& r : _p.transfersProvider().value().value()->records) {
    // An exact id wins at once, even if it also begins another id; otherwise a full id could be
    // called ambiguous.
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

}  // namespace kavro::cli
