/*
 * Wires a whole application around a temporary folder and lets a test act on it from outside,
 * through files, the next file pick and the clipboard. The providers need the platform and
 * settings first, and the UI context needs the providers. The picker and the network are shared
 * with that context, so a test can still set them after construction.
 */
#include "test_app.h"

#include "settings.h"
#include "sodium_loader.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>

namespace kavro::test {

TestApp::TestApp(const QString& apiBase, QObject* parent) : QObject(parent) {
  auto platform = std::make_shared<Platform>();
  platform->secureStorage = _storage;
  platform->sodiumLoader = std::make_shared<SystemSodiumLoader>();
  platform->dataBaseDir = _dir.filePath(QStringLiteral("data"));
  Settings settings = Settings::fromEnvironment();
  // Both addresses replace whatever the environment gave, so the application talks to the service
  // the test passed in.
  settings.apiBase = QUrl(apiBase);
  settings.panelBase = QUrl(apiBase);
  _providers = std::make_unique<Providers>(platform, settings);
  _context = std::make_unique<ui::UiContext>(*_providers,
                                             ui::DesktopPlugins{_picker, {}, {}, _network});
}

TestApp::~TestApp() = default;

QString TestApp::writeFile(const QString& name, qint64 size) {
  const QString path = _dir.filePath(name);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return {};
  QByteArray block(64 * 1024, 'k');
  // Writes whole blocks and then the rest: 150000 bytes go out as 65536, 65536 and 18928. A size
  // of 0 leaves an empty file.
  for (qint64 done = 0; done < size; done += block.size())
    file.write(block.constData(), std::min<qint64>(block.size(), size - done));
  return path;
}

bool TestApp::writeDataFile(const QString& name, const QByteArray& content) const {
  const QString folder = _dir.filePath(QStringLiteral("data/KAVROFerrow"));
  QDir().mkpath(folder);
  QFile file(folder + u'/' + name);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QString TestApp::readDataFile(const QString& name) const {
  QFile file(_dir.filePath(QStringLiteral("data/KAVROFerrow/")) + name);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void TestApp::answerNextPick(const QString& path) {
  _picker->next = path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

}  // namespace kavro::test

namespace kavro::test {

QString TestApp::clipboardText() const { return QGuiApplication::clipboard()->text(); }

void TestApp::setClipboardText(const QString& text) const {
  QGuiApplication::clipboard()->setText(text);
}

}  // namespace kavro::test
