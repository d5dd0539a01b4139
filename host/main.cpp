#include "brand.h"
#include "platform.h"
#include "providers.h"
#include "settings.h"
#include "ui_context.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include <cstdio>

// `kavroferrow`: the desktop application.
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("KAVROFerrow"));
  try {
    kavro::Providers providers(kavro::Platform::ofThisMachine(),
                               kavro::Settings::fromEnvironment());
    kavro::ui::UiContext context(providers, {});
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QQmlApplicationEngine engine;
    context.attachTo(engine);
    engine.addImportPath(QStringLiteral(KAVRO_QML_IMPORT_DIR));
    engine.load(QUrl(QStringLiteral("qrc:/KAVROFerrow/Ui/Main.qml")));
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    window->setFlags(Qt::Window | Qt::FramelessWindowHint);
    window->resize(1080, 720);
    window->setMinimumSize({880, 600});
    window->setTitle(QStringLiteral("KAVROFerrow"));
    window->show();
    return app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavroferrow: %s\n", e.what());
    return 1;
  }
}
