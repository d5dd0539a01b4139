#include "cli.h"
#include "part_buffers.h"
#include "terminal.h"

#include <QCoreApplication>

#include <cstdio>

// `ferrow`: send a file through an end-to-end encrypted link from the command line.
int main(int argc, char** argv) {
  kavro::keepPartBuffersInHeap();
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("ferrow"));
  kavro::cli::installInterrupts();
  try {
    kavro::Providers providers(kavro::Platform::ofThisMachine(),
                               kavro::Settings::fromEnvironment());
    kavro::cli::Cli cli(providers);
    return QCoro::waitFor(cli.run(app.arguments().mid(1)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ferrow: %s\n", e.what());
    return kavro::cli::kFailed;
  }
}
