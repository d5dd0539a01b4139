#include "parse_args.h"

#include "commands.h"

namespace kavro::cli {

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

}  // namespace kavro::cli
