#include "terminal.h"

#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <cstdlib>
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
std::atomic<int> firstSignal{0};
std::atomic<bool> handled{false};
// Said when a second signal ends the program at once: what to do next. Swapped whole, so
// the handler always sees one complete text.
std::atomic<std::string*> interruptNote{nullptr};
// The terminal's settings while readSecretLine has echo off.
termios echoing{};
std::atomic<bool> echoOff{false};
std::function<void(int)> interruptHandler;

std::atomic<pid_t> companion{0};

void endCompanion() {
  if (const pid_t pid = companion.exchange(0); pid > 0) ::kill(pid, SIGTERM);
}

[[noreturn]] void endNow() {
  endCompanion();
  if (echoOff.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &echoing);
  const char newline = '\n';
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, &newline, 1);
  if (const std::string* note = interruptNote.load())
    n = ::write(STDERR_FILENO, note->data(), note->size());
  ::_exit(130);
}

void signalHandler(int signal) {
  // Only async-signal-safe calls here: the event loop does the rest.
  if (signalsSeen.fetch_add(1) > 0 || !handled.load()) endNow();
  firstSignal = signal;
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
  if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = signalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  // Lives as long as the program, like the signal handlers.
  auto* notifier = new QSocketNotifier(interruptPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char buffer[16];
    while (::read(interruptPipe[0], buffer, sizeof buffer) > 0) {
    }
    if (interruptHandler) interruptHandler(firstSignal.load());
  });
}

void endWithParent(int fd) {
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, [notifier, fd] {
    // Nothing is ever written: readable means the other end is gone.
    notifier->setEnabled(false);
    ::close(fd);
    signalHandler(SIGTERM);
  });
}

void endWithThisProgram(pid_t pid) {
  if (pid <= 0 || companion.exchange(pid) != 0) return;
  std::atexit(endCompanion);
}

void setInterruptHandler(std::function<void(int signal)> handler) {
  interruptHandler = std::move(handler);
  handled = static_cast<bool>(interruptHandler);
}

void setInterruptNote(const QString& note) {
  // The older note stays allocated: the handler may be reading it right now.
  interruptNote = note.isEmpty() ? nullptr : new std::string((note + u'\n').toLocal8Bit().toStdString());
}

QString interruptedBy(int signal) {
  return signal == SIGINT ? QStringLiteral(" (Ctrl-C again ends at once)") : QString();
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
