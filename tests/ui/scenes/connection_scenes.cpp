// The network coming back: the Transfers page with a transfer cut off by the service going
// away and the window's "Connection is back." notice; and the Settings page's Transfers
// section with its switch on.

#include <QQuickWindow>

#include "connection_return.h"
#include "preferences_notifier.h"
#include "reference_service.h"
#include "screenshot_scenes.h"
#include "test_app.h"
#include "transfers_notifier.h"

#include <thread>

namespace kavro::test {
namespace {

using ui::UiContext;

QString newestStatus(TestApp& app) {
  const auto& state = app.context().providers().transfersProvider().value().value();
  return state && !state->records.isEmpty() ? statusName(state->records.front().status)
                                            : QString();
}

const SceneRegistration connectionScenes{
    {QStringLiteral("connection-back"),
     [](TestApp& app, QQuickWindow&) {
       auto& context = app.context();
       auto& transfers = context.providers().transfersProvider();
       [](TransfersNotifier& t, QString path) -> QCoro::Task<void> {
         try {
           co_await t.send(std::move(path));
         } catch (...) {
         }
       }(transfers, app.writeFile(QStringLiteral("Site survey 2026.zip"), 96 * 1024 * 1024));
       context.setSection(UiContext::Section::transfers);
       if (!settleUntil([&] { return newestStatus(app) == u"uploading"; }, 20000)) return false;
       // Off the event loop: the service's stop waits for the requests it is answering.
       std::thread stopping([] { sceneService().stop(); });
       const bool failed = settleUntil([&] { return newestStatus(app) == u"failed"; }, 20000);
       stopping.join();
       sceneService().start();
       if (!failed) return false;
       app.setOnline(false);
       app.setOnline(true);
       const auto* connection = context.connectionReturn();
       return connection && settleUntil([&] { return connection->offered(); }, 2000);
     }},
    {QStringLiteral("settings-transfers-on"),
     [](TestApp& app, QQuickWindow&) {
       auto& preferences = app.context().providers().preferencesProvider();
       app.context().setSection(UiContext::Section::settings);
       settle(300);
       preferences.setResumeWhenOnline(true);
       return settleUntil(
           [&] { return app.readDataFile(QStringLiteral("preferences.json")).contains("true"); },
           5000);
     }},
};

}  // namespace
}  // namespace kavro::test
