#pragma once
// The little the command line needs from the terminal.

#include <QString>

#include <optional>

namespace kavro::cli {

bool isTerminal(int fd);
// Reads one line from standard input without echoing it when it is a terminal.
// Absent at end of input.
std::optional<QString> readSecretLine(const QString& prompt);
// Calls back on the event loop after each Ctrl-C (SIGINT or SIGTERM).
void onInterrupt(std::function<void()> handler);

}  // namespace kavro::cli
