/*
 * Handles secret input, signals and the cleaning of outside text. A first signal travels from the
 * handler through a pipe to a notifier on the event loop, where the interrupt handler may do
 * ordinary work; otherwise the handler ends the process itself. The echo settings are shared with
 * that path, so an abrupt end during a password prompt can restore them.
 */
#include "terminal.h"

#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace kavro::cli {
namespace {

int interruptPipe[2] = {-1, -1};
std::atomic<int> signalsSeen{0};
std::atomic<bool> handled{false};
// The terminal's settings while readSecretLine has echo off.
termios echoing{};
std::atomic<bool> echoOff{false};
std::function<void()> interruptHandler;

[[noreturn]] void endNow() {
  if (echoOff.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &echoing);
  const char newline = '\n';
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, &newline, 1);
  ::_exit(130);
}

void signalHandler(int) {
  // Only async-signal-safe calls here: the event loop does the rest.
  if (signalsSeen.fetch_add(1) > 0 || !handled.load()) endNow();
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(interruptPipe[1], &byte, 1);
}

}  // namespace

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

std::optional<QString> readSecretLine(const QString& prompt) {
  const bool tty = isTerminal(STDIN_FILENO);
  termios saved{};
  if (tty) {
    std::fputs(prompt.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    ::tcgetattr(STDIN_FILENO, &saved);
    // Filled before echoOff is raised, so a signal in between cannot restore settings that were
    // not stored yet.
    echoing = saved;
    echoOff = true;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    echoOff = false;
    std::fputs("\n", stderr);
  }
  if (!got) return std::nullopt;
  // Input with Windows line ends leaves a carriage return that would become part of the secret.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return QString::fromStdString(line);
}

void installInterrupts() {
  if (interruptPipe[0] >= 0) return;
  // Non-blocking, because the notifier reads until the pipe is empty; a blocking read would then
  // hang the event loop.
  if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = signalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // Lives as long as the program, like the signal handlers.
  auto* notifier = new QSocketNotifier(interruptPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char buffer[16];
    while (::read(interruptPipe[0], buffer, sizeof buffer) > 0) {
    }
    if (interruptHandler) interruptHandler();
  });
}

void setInterruptHandler(std::function<void()> handler) {
  interruptHandler = std::move(handler);
  handled = static_cast<bool>(interruptHandler);
}

QString printable(const QString& text, bool newlines) {
  QString clean;
  clean.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    const bool bidi = (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
    // Tested first, since a line break is itself a control character and would be dropped below.
    // Tabs always go: "a\tb" becomes "ab".
    if (newlines && u == u'\n')
      clean += c;
    else if (c.category() != QChar::Other_Control && !bidi)
      clean += c;
  }
  return clean;
}

}  // namespace kavro::cli
