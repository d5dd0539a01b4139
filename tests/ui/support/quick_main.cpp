#include "reference_service.h"
#include "test_app.h"

#include <QFile>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <memory>
#include <vector>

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
    _service = std::make_unique<kavro::test::ReferenceService>(
        _serverDir.filePath(QStringLiteral("server")), accounts.fileName());
  }

  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral(KAVRO_QML_IMPORT_DIR));
    _apps.push_back(std::make_unique<kavro::test::TestApp>(_service->base()));
    _apps.back()->context().attachTo(*engine);
    engine->rootContext()->setContextProperty(QStringLiteral("testApp"), _apps.back().get());
  }

  void cleanupTestCase() {
    _apps.clear();
    _service.reset();
  }

 private:
  QTemporaryDir _serverDir;
  std::unique_ptr<kavro::test::ReferenceService> _service;
  std::vector<std::unique_ptr<kavro::test::TestApp>> _apps;
};

QUICK_TEST_MAIN_WITH_SETUP(kavro_ui, Setup)

#include "quick_main.moc"
