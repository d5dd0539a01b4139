#pragma once
// What `ferrow help`, `ferrow --help` and `ferrow help COMMAND` print.

#include <QString>

#include <optional>

namespace kavro::cli {

// The whole help: commands, the keyring, the data folder, the environment, exit statuses.
QString usage();
// One command's help; absent for a command that does not exist.
std::optional<QString> commandHelp(const QString& command);

}  // namespace kavro::cli
