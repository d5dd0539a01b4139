// The desktop app's own send path for the end-to-end tests: the application's providers
// (in-memory secrets, a data folder of the test's) and the Send page's model, with the
// link's options chosen through its options row as a person would, against the service at
// the given address. The password comes on the first line of standard input, so it is in
// no command line.
//
//   app_send <api base> <data folder> <file> <expiry choice> <downloads choice>
//
// Prints "link <share link>" and "record <maxDownloads> <expiresIn> <password>" once the
// link is ready; then, for each "counts" line on standard input, asks the service how
// often the link was downloaded and prints "counts <started> <completed> <left>". Ends at
// the end of standard input.

#include "account_notifier.h"
#include "file_picker.h"
#include "memory_storage.h"
#include "platform.h"
#include "providers.h"
#include "send_options_model.h"
#include "send_page_model.h"
#include "send_session.h"
#include "transfers_notifier.h"
#include "wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUrl>

#include <cstdio>
#include <iostream>
#include <string>

using namespace kavro;

namespace {

class NoPicker : public FilePicker {
 public:
  QCoro::Task<std::optional<QString>> pickFile() override { co_return std::nullopt; }
};

[[noreturn]] void fail(const QString& why) {
  std::fprintf(stderr, "app_send: %s\n", qPrintable(why));
  std::exit(1);
}

// Runs the event loop until cond holds; gives up after a minute.
void until(const std::function<bool()>& cond, const char* what) {
  QElapsedTimer clock;
  clock.start();
  while (!cond()) {
    if (clock.elapsed() > 60000) fail(QStringLiteral("timed out waiting for %1").arg(what));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

QString optional(const auto& value) { return value ? QString::number(*value) : QStringLiteral("-"); }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qapp(argc, argv);
  const QStringList args = qapp.arguments();
  if (args.size() != 6) fail("usage: app_send <api base> <data folder> <file> <expiry choice> <downloads choice>");
  std::string password;
  std::getline(std::cin, password);

  auto platform = std::make_shared<Platform>();
  platform->secureStorage = std::make_shared<MemoryStorage>();
  platform->sodiumLoader = std::make_shared<SystemSodiumLoader>();
  platform->dataBaseDir = args[2];
  Settings settings = Settings::fromEnvironment();
  settings.apiBase = QUrl(args[1]);
  settings.panelBase = QUrl(args[1]);
  Providers providers(platform, settings);
  TransfersNotifier& transfers = providers.transfersProvider();
  wait(transfers.ready());
  wait(providers.accountProvider().ready());

  ui::SendSession session;
  ui::SendPageModel page;
  page.attach(transfers, providers.accountProvider(), session, std::make_shared<NoPicker>(), "127.0.0.1");
  ui::SendOptionsModel& options = *page.options();
  until([&] { return options.shown(); }, "the service's options on the Send page");
  // The row's choices by their labels, so the test names what a person would pick.
  const auto choose = [&](const QStringList& labels, const QString& label, auto set) {
    const int index = labels.indexOf(label);
    if (index < 0) fail(QStringLiteral("no choice \"%1\" among %2").arg(label, labels.join(", ")));
    (options.*set)(index);
  };
  choose(options.expiryLabels(), args[4], &ui::SendOptionsModel::setExpiryIndex);
  choose(options.downloadLabels(), args[5], &ui::SendOptionsModel::setDownloadIndex);
  if (!password.empty()) options.setPassword(QString::fromStdString(password));

  page.drop({QUrl::fromLocalFile(args[3])});
  until([&] { return page.currentReady() || page.phase() == QLatin1String("failed"); }, "the link");
  if (!page.currentReady()) fail(QStringLiteral("the send failed: %1").arg(page.phaseSubtitle()));
  const QString id = page.currentId();
  const auto link = wait(transfers.shareLink(id));
  if (!link) fail("the sent transfer has no link");
  const TransferRecord sent = *transfers.value().value()->byId(id);
  std::cout << "link " << link->toStdString() << "\nrecord " << optional(sent.maxDownloads).toStdString()
            << ' ' << optional(sent.expiresIn).toStdString() << ' ' << (sent.password ? "password" : "open")
            << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    if (line != "counts") fail(QStringLiteral("unknown request \"%1\"").arg(QString::fromStdString(line)));
    wait(transfers.refreshDownloads({id}));
    const auto counts = transfers.value().value()->byId(id)->downloads;
    if (!counts) fail("the service gave no counts for the link");
    std::cout << "counts " << counts->started << ' ' << counts->completed << ' '
              << optional(counts->downloadsLeft).toStdString() << std::endl;
  }
  return 0;
}
