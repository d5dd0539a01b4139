// A desktop portal's file chooser for the picker test: it takes the portal's name on the
// test's private bus, and for each OpenFile shows a window "Test portal" with one button per
// file of FOLDER (and "Cancel"), answering with the file whose button is pressed. Each call's
// parent window and title go to stdout as "open <parent> <title>", so the test can check the
// chooser was tied to the app's window.
//   kavro_test_portal FOLDER

#include <QApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

namespace {

class FileChooser : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")

 public:
  explicit FileChooser(QString folder) : _folder(std::move(folder)) {}

 public slots:
  QDBusObjectPath OpenFile(const QString& parent, const QString& title, const QVariantMap& options) {
    std::printf("open %s %s\n", qPrintable(parent.isEmpty() ? QStringLiteral("-") : parent),
                qPrintable(title));
    std::fflush(stdout);
    QString sender = message().service().mid(1);
    sender.replace(u'.', u'_');
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                             .arg(sender, options.value(QStringLiteral("handle_token")).toString());
    auto* window = new QWidget;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Test portal"));
    auto* layout = new QVBoxLayout(window);
    const auto answer = [path, window](uint code, const QVariantMap& results) {
      QDBusMessage signal = QDBusMessage::createSignal(
          path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
      signal << code << results;
      QDBusConnection::sessionBus().send(signal);
      window->close();
    };
    for (const QString& name : QDir(_folder).entryList(QDir::Files, QDir::Name)) {
      auto* button = new QPushButton(name, window);
      const QString uri = QUrl::fromLocalFile(QDir(_folder).filePath(name)).toString();
      connect(button, &QPushButton::clicked, window, [answer, uri] {
        answer(0, {{QStringLiteral("uris"), QStringList{uri}}});
      });
      layout->addWidget(button);
    }
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), window);
    connect(cancel, &QPushButton::clicked, window, [answer] { answer(1, {}); });
    layout->addWidget(cancel);
    window->show();
    return QDBusObjectPath(path);
  }

 private:
  QString _folder;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Test portal"));
  if (argc != 2) {
    std::fprintf(stderr, "usage: kavro_test_portal FOLDER\n");
    return 2;
  }
  FileChooser chooser(QString::fromLocal8Bit(argv[1]));
  auto bus = QDBusConnection::sessionBus();
  if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &chooser,
                          QDBusConnection::ExportAllSlots) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
    std::fprintf(stderr, "kavro_test_portal: the portal's name is taken on this bus\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}

#include "test_portal.moc"
