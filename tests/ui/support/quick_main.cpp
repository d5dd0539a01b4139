#include "reference_service.h"
#include "test_app.h"

#include <QFile>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// The reference service as QML sees it (`testService`): it can go away and come back at
// the same address with everything it stored.
class ServiceControl : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool running READ running)

 public:
  explicit ServiceControl(kavro::test::ReferenceService& service) : _service(service) {}
  ~ServiceControl() override { _join(); }

  bool running() const { return _running; }
  // Off the event loop: the service's stop waits for the requests it is answering, which
  // may wait for this process.
  Q_INVOKABLE void stop() {
    _join();
    _stopping = std::thread([this] {
      _service.stop();
      _running = false;
    });
  }
  Q_INVOKABLE void start() {
    _join();
    _service.start();
    _running = true;
  }

 private:
  void _join() {
    if (_stopping.joinable()) _stopping.join();
  }

  kavro::test::ReferenceService& _service;
  std::atomic<bool> _running = true;
  std::thread _stopping;
};

// Qt Quick Test makes one engine per test file; each gets a fresh application (its own
// data folder and keychain) against one reference service that lives for the run.
class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    // The panel's accounts, for the sign-in sheet: one on each plan.
    QFile accounts(_serverDir.filePath(QStringLiteral("accounts.json")));
    if (accounts.open(QIODevice::WriteOnly))
      accounts.write(R"([{"email":"ada@example.com","password":"correct horse","plan":"plus"},)"
                     R"({"email":"bob@example.com","password":"battery staple","plan":"free"}])");
    accounts.close();
    // Without the one-pass send, so a send shows every phase the page names.
    _service = std::make_unique<kavro::test::ReferenceService>(
        _serverDir.filePath(QStringLiteral("server")), accounts.fileName(), /*onePass=*/false);
    _control = std::make_unique<ServiceControl>(*_service);
  }

  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral(KAVRO_QML_IMPORT_DIR));
    _apps.push_back(std::make_unique<kavro::test::TestApp>(_service->base()));
    _apps.back()->context().attachTo(*engine);
    engine->rootContext()->setContextProperty(QStringLiteral("testApp"), _apps.back().get());
    engine->rootContext()->setContextProperty(QStringLiteral("testService"), _control.get());
  }

  void cleanupTestCase() {
    _apps.clear();
    _control.reset();
    _service.reset();
  }

 private:
  QTemporaryDir _serverDir;
  std::unique_ptr<kavro::test::ReferenceService> _service;
  std::unique_ptr<ServiceControl> _control;
  std::vector<std::unique_ptr<kavro::test::TestApp>> _apps;
};

QUICK_TEST_MAIN_WITH_SETUP(kavro_ui, Setup)

#include "quick_main.moc"
