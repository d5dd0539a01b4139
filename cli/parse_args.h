#pragma once
// A command's arguments read against its line in the command table.

#include <QHash>
#include <QSet>
#include <QStringList>

#include <optional>
#include <variant>

namespace kavro::cli {

// A command's arguments: options (a -- ends them) and operands.
struct ParsedArgs {
  QStringList operands;
  QSet<QString> flags;
  QHash<QString, QString> values;
};
// Takes --server URL (or --server=URL) out of args, wherever it stands before a "--", and
// gives URL (empty when the value is missing); nothing when there is none.
std::optional<QString> takeServerOption(QStringList& args);
// The arguments after command, or the sentence saying what is wrong with them.
std::variant<ParsedArgs, QString> parseArgs(const QString& command, const QStringList& args);

}  // namespace kavro::cli
