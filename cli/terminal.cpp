#include "terminal.h"

#include <QSocketNotifier>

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

void signalHandler(int) {
  const char byte = 1;
  // Only async-signal-safe calls here: the event loop does the rest.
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
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return QString::fromStdString(line);
}

void onInterrupt(std::function<void()> handler) {
  if (interruptPipe[0] < 0) {
    if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  }
  auto* notifier = new QSocketNotifier(interruptPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, [handler = std::move(handler)] {
    char buffer[16];
    while (::read(interruptPipe[0], buffer, sizeof buffer) > 0) {
    }
    handler();
  });
}

}  // namespace kavro::cli
