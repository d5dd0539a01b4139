/*
 * Runs one command from start to exit status: first a keychain is made reachable, then signals are
 * taken over, then the providers are built and the command is awaited on Qt's event loop.
 */
#include "cli.h"
#include "headless_keyring.h"
#include "part_buffers.h"
#include "terminal.h"
#include "transfers_notifier.h"

#include <QCoreApplication>

#include <cstdio>

// `ferrow`: send a file through an end-to-end encrypted link from the command line.
int main(int argc, char** argv) {
  kavro::keepPartBuffersInHeap();
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("ferrow"));
  const QStringList args = app.arguments().mid(1);
  // Checked in this order so that the copy started inside the private session does not start
  // another one.
  if (kavro::cli::needsKeychain(args) && !kavro::cli::insideHeadlessKeyring() &&
      !kavro::cli::secretServiceReachable()) {
    const int status =
        kavro::cli::runWithHeadlessKeyring(QCoreApplication::applicationFilePath(), args);
    if (status != kavro::cli::kGoOnWithout) return status;
  }
  // Needs the application object above, because it creates a socket notifier.
  kavro::cli::installInterrupts();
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
