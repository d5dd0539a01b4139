#pragma once
// The little the command line needs from the terminal.

#include <QString>

#include <functional>
#include <optional>

#include <sys/types.h>

namespace kavro::cli {

bool isTerminal(int fd);
// Reads one line from standard input without echoing it when it is a terminal.
// Absent at end of input.
std::optional<QString> readSecretLine(const QString& prompt);
// Takes over Ctrl-C (SIGINT), SIGTERM and SIGHUP for the life of the program; call once,
// first. While an interrupt handler is set, the first signal calls it on the event loop; a
// second signal, or any signal while none is set, ends the program at once with status 130
// (the terminal's echo restored, the interrupt note said).
void installInterrupts();
// Treats the end of the pipe fd (its writer died) as a SIGTERM: the process that started
// this one is gone, and whatever runs here must stop with it.
void endWithParent(int fd);
// Sends pid a SIGTERM when this program ends, however it ends (but SIGKILL).
void endWithThisProgram(pid_t pid);
// The handler of the first signal, given its number; an empty one clears it.
void setInterruptHandler(std::function<void(int signal)> handler);
// What a second signal says before it ends the program; empty: nothing.
void setInterruptNote(const QString& note);
// What follows "Pausing…" for signal: the Ctrl-C hint for SIGINT only.
QString interruptedBy(int signal);

// text with every control character (and every bidirectional override) of outside text
// removed, so a file name or a server's message cannot move the cursor, retitle the
// window or write the clipboard when printed. newlines: keep line breaks (for our own
// multi-line texts).
QString printable(const QString& text, bool newlines = false);

}  // namespace kavro::cli
