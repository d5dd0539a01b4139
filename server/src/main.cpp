// kavroferrow-server: the reference transfer service in one process.

#include "kavro_version.h"
#include "password_hash.h"
#include "server_options.h"
#include "transfer_server.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <sys/stat.h>
#include <iostream>
#include <thread>

namespace {
// Reads one password from standard input (not echoed on a terminal) and prints the hash the
// accounts file keeps as "passwordHash".
int printPasswordHash() {
  termios saved{};
  bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    std::cerr << "Password: " << std::flush;
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string password;
  std::getline(std::cin, password);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
  }
  if (password.empty()) {
    std::cerr << "kavroferrow-server: no password given on standard input.\n";
    return 1;
  }
  std::cout << kavro::server::hashPassword(password) << "\n";
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace kavro::server;
  // Everything the service writes (records, sessions, parts, their journals) is its own
  // alone, wherever it is told to put it.
  ::umask(077);
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << usage();
      return 0;
    }
    if (a == "--hash-password") return printPasswordHash();
    if (a == "--version" || a == "-V") {
      std::cout << "kavroferrow-server " KAVRO_VERSION " (" KAVRO_BUILD ")\n";
      return 0;
    }
  }
  try {
    ServerOptions options = parseCommandLine(args);
    // Signals are taken by one thread with sigwait, so the server stops cleanly.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    TransferServer server(options);
    int port = server.bind();
    std::cout << "kavroferrow-server listening on http://" << options.host << ":" << port
              << " (links under " << server.publicBase() << "/t/, data in " << options.dataDir.string()
              << ")" << std::endl;
    std::thread stopper([&] {
      int signal = 0;
      sigwait(&signals, &signal);
      server.stop();
    });
    stopper.detach();
    server.run();
    server.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kavroferrow-server: " << e.what() << "\n";
    return 1;
  }
}
