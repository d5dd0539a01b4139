#include "cli.h"
#include "headless_keyring.h"
#include "part_buffers.h"
#include "terminal.h"
#include "transfers_notifier.h"

#include <QCoreApplication>

#include <cstdio>

#include <fcntl.h>

// `ferrow`: send a file through an end-to-end encrypted link from the command line.
int main(int argc, char** argv) {
  kavro::keepPartBuffersInHeap();
  // Claimed before anything opens a file, so that this descriptor is still the one the
  // keyring session handed on, not one of ours.
  const bool wrapped = kavro::cli::insideHeadlessKeyring() &&
                       ::fcntl(kavro::cli::kWrapperFd, F_SETFD, FD_CLOEXEC) == 0;
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("ferrow"));
  QStringList args = app.arguments().mid(1);
  // One option for the service's four addresses, handed on as the variable that sets them
  // (also to the ferrow a keyring session runs).
  if (const auto server = kavro::cli::takeServerOption(args)) {
    if (server->isEmpty()) {
      std::fputs("ferrow: --server needs a URL, such as https://transfer.example.com\nTry `ferrow help`.\n", stderr);
      return kavro::cli::kUsage;
    }
    qputenv("KAVRO_SERVER", server->toUtf8());
  }
  if (kavro::cli::needsKeychain(args) && !kavro::cli::insideHeadlessKeyring() &&
      !kavro::cli::secretServiceReachable()) {
    const int status =
        kavro::cli::runWithHeadlessKeyring(QCoreApplication::applicationFilePath(), args);
    if (status != kavro::cli::kGoOnWithout) return status;
  }
  kavro::cli::installInterrupts();
  if (wrapped) kavro::cli::endWithParent(kavro::cli::kWrapperFd);
  // The keyring session's daemon serves this program alone.
  if (kavro::cli::insideHeadlessKeyring())
    kavro::cli::endWithThisProgram(qEnvironmentVariableIntValue("KAVRO_KEYRING_DAEMON"));
  try {
    kavro::Providers providers(kavro::Platform::ofThisMachine(),
                               kavro::Settings::fromEnvironment());
    kavro::cli::Cli cli(providers);
    return QCoro::waitFor(cli.run(args));
  } catch (...) {
    // A sentence, never an exception's type name.
    std::fprintf(stderr, "ferrow: %s\n",
                 qPrintable(kavro::TransfersNotifier::_friendly(std::current_exception())));
    return kavro::cli::kFailed;
  }
}
