// Real sends through the real controller to the in-process reference service, heard by
// TransfersDesktop over a private session bus (dbus-run-session) where this process also
// plays, on a connection of its own, the notification service, logind and a dock: what
// they receive is exactly what the desktop would.

#include "app_fixture.h"
#include "downloads_poll.h"
#include "receiver.h"
#include "reference_service.h"
#include "share_link.h"
#include "transfer_rows.h"
#include "transfers_desktop.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <unistd.h>

using namespace kavro;
using namespace kavro::test;

namespace {

constexpr qint64 MiB = 1 << 20;
const QString kFakes = QStringLiteral("fakes");

struct Notification {
  QString app;
  uint replaces = 0;
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
};

class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  QList<Notification> received;

  void click(uint id, const QString& action = QStringLiteral("default")) {
    auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                             QStringLiteral("org.freedesktop.Notifications"),
                                             QStringLiteral("ActionInvoked"));
    signal << id << action;
    QDBusConnection(kFakes).send(signal);
  }

 public slots:
  QStringList GetCapabilities() { return {"actions", "body", "body-markup"}; }
  uint Notify(const QString& app, uint replaces, const QString&, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int) {
    received.append({app, replaces, summary, body, actions, hints});
    return uint(received.size());  // ids from 1
  }
};

// Hands out the write end of a pipe for each Inhibit and keeps the read end: it hangs up
// once every copy of the write end is closed, which is how logind sees a lock released.
class FakeLogind : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public:
  QList<QStringList> calls;
  QList<int> readEnds;

  ~FakeLogind() override {
    for (int fd : readEnds) ::close(fd);
  }
  bool released(int i) const {
    pollfd p{readEnds.at(i), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }
  bool allReleased() const {
    for (int i = 0; i < readEnds.size(); ++i)
      if (!released(i)) return false;
    return true;
  }

 public slots:
  QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                  const QString& mode) {
    calls.append({what, who, why, mode});
    int ends[2];
    if (::pipe(ends) != 0) return {};
    readEnds.append(ends[0]);
    QDBusUnixFileDescriptor handed(ends[1]);  // a copy of its own
    ::close(ends[1]);
    return handed;
  }
};

struct LauncherUpdate {
  QString uri;
  QVariantMap properties;
};

class FakeDock : public QObject {
  Q_OBJECT

 public:
  QList<LauncherUpdate> updates;

 public slots:
  void Update(const QString& uri, const QVariantMap& properties) {
    updates.append({uri, properties});
  }
};

class TransfersDesktopBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected())
        << "run under dbus-run-session: the test plays the desktop's services on a private bus";
    fakes = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kFakes);
    ASSERT_TRUE(fakes.isConnected());
    ASSERT_TRUE(fakes.registerObject("/org/freedesktop/Notifications", &notifications,
                                     QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(fakes.registerService("org.freedesktop.Notifications"));
    ASSERT_TRUE(fakes.registerObject("/org/freedesktop/login1", &logind,
                                     QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(fakes.registerService("org.freedesktop.login1"));
    ASSERT_TRUE(fakes.connect({}, {}, "com.canonical.Unity.LauncherEntry", "Update", &dock,
                              SLOT(Update(QString, QVariantMap))));
    service = std::make_unique<ReferenceService>(dir.filePath("server"));
    app = std::make_unique<App>(dir.filePath("data"), storage, service->base());
    // The app's side talks on the ordinary session connection; logind is on the same
    // private bus in place of the system bus.
    desktop = std::make_unique<TransfersDesktop>(app->transfers(), [this] { return active; },
                                                 QDBusConnection::sessionBus(),
                                                 QDBusConnection::sessionBus());
    // At every change: a lock handed out must still be held while a transfer is active.
    QObject::connect(&app->transfers(), &TransfersNotifier::changed, [this] {
      int running = 0;
      for (const auto& r : app->state().records) running += isInProgress(r);
      mostActive = std::max(mostActive, running);
      if (running > 0)
        for (int i = 0; i < logind.readEnds.size(); ++i)
          if (logind.released(i)) ++releasedWhileActive;
    });
  }
  void TearDown() override {
    desktop.reset();
    app.reset();
    fakes.unregisterService("org.freedesktop.Notifications");
    fakes.unregisterService("org.freedesktop.login1");
    QDBusConnection::disconnectFromBus(kFakes);
  }

  // Starts a send; its record is found by name.
  void send(const QString& name, qint64 size, int seed) {
    app->transfers().send(writeFile(dir.filePath(name), size, seed));
  }
  std::optional<TransferRecord> named(const QString& name) {
    for (const auto& r : app->state().records)
      if (r.name == name) return r;
    return std::nullopt;
  }
  void waitForReady(const QStringList& names) {
    waitUntil([&] {
      int ready = 0;
      for (const auto& r : app->state().records)
        ready += names.contains(r.name) && r.status == TransferStatus::ready;
      return ready == names.size();
    });
  }

  QTemporaryDir dir;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  QDBusConnection fakes{QString()};
  FakeNotifications notifications;
  FakeLogind logind;
  FakeDock dock;
  std::unique_ptr<ReferenceService> service;
  std::unique_ptr<App> app;
  std::unique_ptr<TransfersDesktop> desktop;
  bool active = false;
  int mostActive = 0;
  int releasedWhileActive = 0;
};

TEST_F(TransfersDesktopBus, TwoSendsWhileAwayOneLockNotificationsAndTheDock) {
  QSignalSpy opened(desktop.get(), &TransfersDesktop::opened);
  // The second send starts while the first uploads, so the two overlap for sure.
  send("b.bin", 12 * MiB, 2);
  bool second = false;
  QObject scope;  // ends the connection with the test's locals
  QObject::connect(&app->transfers(), &TransfersNotifier::changed, &scope, [&] {
    const auto b = named("b.bin");
    if (second || !b || b->status != TransferStatus::uploading) return;
    second = true;
    send("a.bin", 3 * MiB, 1);
  });
  waitForReady({"a.bin", "b.bin"});
  waitUntil([&] { return logind.allReleased(); });
  waitUntil([&] { return notifications.received.size() >= 2; });
  // The dock's last word arrives after the last change.
  waitUntil([&] {
    return !dock.updates.isEmpty() && !dock.updates.last().properties["progress-visible"].toBool();
  });

  EXPECT_EQ(mostActive, 2) << "the sends did not overlap: the one-lock rule went untested";
  // One lock for the whole stretch, held to its end, of the kind asked for.
  ASSERT_EQ(logind.calls.size(), 1);
  EXPECT_EQ(logind.calls[0],
            QStringList({"sleep:idle", "KAVROFerrow", "A file is being sent", "block"}));
  EXPECT_EQ(releasedWhileActive, 0);

  // One notification per transfer.
  ASSERT_EQ(notifications.received.size(), 2);
  QStringList bodies;
  for (const auto& n : notifications.received) {
    EXPECT_EQ(n.app, "KAVROFerrow");
    EXPECT_EQ(n.summary, "Link ready");
    EXPECT_TRUE(n.actions.contains("default"));
    EXPECT_EQ(n.hints.value("desktop-entry").toString(), "kavroferrow");
    bodies << n.body;
  }
  bodies.sort();
  EXPECT_EQ(bodies, QStringList({"a.bin", "b.bin"}));

  // The dock saw the combined progress within 0..1 and then cleared. Whether a fraction
  // above 0 gets out depends on timing (on loopback both sends may end within the pacer's
  // first quarter second); the fractions themselves are LauncherPacer's and
  // combinedProgress's unit tests.
  bool shown = false;
  for (const auto& u : dock.updates) {
    EXPECT_EQ(u.uri, "application://kavroferrow.desktop");
    if (!u.properties["progress-visible"].toBool()) continue;
    shown = true;
    const double p = u.properties["progress"].toDouble();
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 1.0);
  }
  EXPECT_TRUE(shown);

  // A click on a notification opens its transfer; other actions do nothing.
  const uint aNotification = notifications.received[0].body == "a.bin" ? 1 : 2;
  notifications.click(aNotification, "dismiss-all");
  notifications.click(aNotification);
  waitUntil([&] { return opened.size() >= 1; });
  QCoreApplication::processEvents();
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0][0].toString(), named("a.bin")->id);
}

TEST_F(TransfersDesktopBus, NothingToldWhileTheWindowIsActiveButTheLockStillTaken) {
  active = true;
  send("c.bin", 2 * MiB, 3);
  waitForReady({"c.bin"});
  waitUntil([&] { return logind.calls.size() == 1 && logind.allReleased(); });
  // Give a stray notification time to arrive before saying there was none.
  QTest::qWait(200);
  EXPECT_TRUE(notifications.received.isEmpty());
  EXPECT_EQ(releasedWhileActive, 0);
}

TEST_F(TransfersDesktopBus, AFailureWhileAwayNamesTheFileAndTheSentence) {
  // The keychain gives out once the transfer is being created: the send fails.
  QObject::connect(&app->transfers(), &TransfersNotifier::changed, [this] {
    for (const auto& p : app->state().progress)
      if (p.phase == TransferPhase::creating) storage->setRefuseWrites(true);
  });
  // The service reads the body as markup: the name must come through as written.
  send("R&D <1>.bin", MiB, 4);
  waitUntil([&] {
    const auto r = named("R&D <1>.bin");
    return r && r->status == TransferStatus::failed;
  });
  waitUntil([&] { return !notifications.received.isEmpty() && logind.allReleased(); });
  const auto r = named("R&D <1>.bin");
  ASSERT_TRUE(r->error);
  ASSERT_EQ(notifications.received.size(), 1);
  EXPECT_EQ(notifications.received[0].summary, "Transfer failed");
  EXPECT_EQ(notifications.received[0].body,
            "R&amp;D &lt;1&gt;.bin\n" + r->error->toHtmlEscaped());
  EXPECT_EQ(logind.calls.size(), 1);
}

// A receiver downloads a finished link; the app, asking about its live links as it does
// while it runs, hears of it and says so once, also with the window active.
TEST_F(TransfersDesktopBus, ALinksFirstDownloadIsToldOnce) {
  active = true;
  DownloadsPoll poll(app->transfers(), nullptr, std::chrono::milliseconds(20));
  send("report.pdf", MiB, 5);
  waitForReady({"report.pdf"});
  const QString id = named("report.pdf")->id;
  const auto link = wait(app->transfers().shareLink(id));
  ASSERT_TRUE(link);
  for (int n = 0; n < 2; ++n) {
    Receiver receiver;
    const RemoteFile file = wait(receiver.open(ShareLink::parse(*link)));
    wait(receiver.download(file, dir.filePath("received-%1.pdf").arg(n), false,
                           std::make_shared<CancelToken>(), [](qint64, qint64) {}));
    waitUntil([&] {
      const auto r = named("report.pdf");
      return r && r->downloads && r->downloads->started == n + 1;
    });
  }
  waitUntil([&] { return !notifications.received.isEmpty(); });
  QTest::qWait(200);  // time for a second one to arrive, were one sent
  ASSERT_EQ(notifications.received.size(), 1);
  EXPECT_EQ(notifications.received[0].summary, "Link downloaded");
  EXPECT_EQ(notifications.received[0].body, "report.pdf was downloaded for the first time.");
}

QStringList warnings;

TEST(TransfersDesktopWithoutServices, SendsWithNoNotificationServiceOrLogindQuietly) {
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
  warnings.clear();
  const auto previous = qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg && type != QtInfoMsg) warnings << text;
      });
  QTemporaryDir dir;
  ReferenceService service(dir.filePath("server"));
  App app(dir.filePath("data"), std::make_shared<MemoryStorage>(), service.base());
  TransfersDesktop desktop(app.transfers(), [] { return false; }, QDBusConnection::sessionBus(),
                           QDBusConnection::sessionBus());
  const TransferRecord r = wait(app.transfers().send(writeFile(dir.filePath("e.bin"), MiB, 5)));
  EXPECT_EQ(r.status, TransferStatus::ready);
  QTest::qWait(200);  // the unanswered calls come back as errors
  qInstallMessageHandler(previous);
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

}  // namespace

#include "transfers_desktop_test.moc"
