// The Settings page signed out, on Free and on Plus (signed in through the service's
// panel), and the sign-in sheet: empty, with the address hint, with each banner kind (the
// panel's own sentences) and busy.

#include <QQuickItem>
#include <QQuickWindow>

#include "account_notifier.h"
#include "page_view_models.h"
#include "screenshot_scenes.h"
#include "test_app.h"

namespace kavro::test {
namespace {

using ui::UiContext;

// Starts the sign-in, switches to Settings, then polls the account for up to 15 s. The outcome of
// signIn is not read here, so a refused password shows up only as a false result once the time has
// run out.
bool settingsSignedInAs(TestApp& app, const QString& email, const QString& password) {
  auto& account = app.context().providers().accountProvider();
  account.signIn(email, password);
  app.context().setSection(UiContext::Section::settings);
  return settleUntil(
      [&] {
        // The account value can still be empty, so it is tested before its plan is read. Waiting
        // for busy to clear as well keeps the picture from showing a page that is still working.
        const auto& a = account.value().value();
        return a && a->plan && !a->busy;
      },
      15000);
}

// The open sheet's model, with the address and password typed in.
QObject* openSheet(QQuickWindow& window, const QString& email, const QString& password) {
  // The sheet is shown from the sidebar item, so the main window must be loaded first; without a
  // sidebar the result is null and the scene fails.
  auto* sidebar = findItem(window.contentItem(), QStringLiteral("sidebar"));
  if (!sidebar) return nullptr;
  // Callers go on using the returned model after this local is gone, so the model's lifetime must
  // not depend on the dialog object.
  ui::QmlSignInDialog dialog(nullptr);
  QObject* sheet = dialog.show(sidebar);
  if (!sheet || !settleUntil([&] { return sheet->property("opened").toBool(); }, 3000))
    return nullptr;
  auto* model = sheet->property("viewModel").value<QObject*>();
  // Properties are set by name. A name the model does not declare would only add a dynamic
  // property, without an error, so these strings must follow the model's property names.
  model->setProperty("email", email);
  model->setProperty("password", password);
  settle(200);
  return model;
}

// Builds a scene to be run later, so kind and message are captured by value. The failure is put on
// the model directly, which lets each banner appear without provoking that failure at the service.
Scene banner(const QString& kind, const QString& message) {
  return [kind, message](TestApp&, QQuickWindow& window) {
    QObject* model = openSheet(window, QStringLiteral("ada@example.com"), QStringLiteral("hunter2"));
    if (!model) return false;
    QMetaObject::invokeMethod(model, "showFailureForScreenshot", Q_ARG(QString, kind),
                              Q_ARG(QString, message));
    return true;
  };
}

// Being at namespace scope, this object is constructed without a call from other code. Each entry
// pairs a scene's name with a function that yields false when its state could not be set up.
const SceneRegistration accountScenes{
    {QStringLiteral("settings-signed-out"),
     [](TestApp& app, QQuickWindow&) {
       app.context().setSection(UiContext::Section::settings);
       settle(600);
       return true;
     }},
    {QStringLiteral("settings-free"),
     [](TestApp& app, QQuickWindow&) {
       // The wait asks for some plan, not for a particular one, so it is the service's account for
       // this address that makes the page show Free.
       return settingsSignedInAs(app, QStringLiteral("bob@example.com"),
                                 QStringLiteral("battery staple"));
     }},
    {QStringLiteral("settings-plus"),
     [](TestApp& app, QQuickWindow&) {
       return settingsSignedInAs(app, QStringLiteral("ada@example.com"),
                                 QStringLiteral("correct horse"));
     }},
    {QStringLiteral("signin-empty"),
     [](TestApp&, QQuickWindow& window) { return openSheet(window, {}, {}) != nullptr; }},
    {QStringLiteral("signin-hint"),
     [](TestApp&, QQuickWindow& window) {
       // The address has no dot after the @, which is what the hint is about. The hint comes only
       // with submit, and the result tells that submit was invoked, not that the hint is visible.
       QObject* model = openSheet(window, QStringLiteral("ada@example"), QStringLiteral("hunter2"));
       return model && QMetaObject::invokeMethod(model, "submit");
     }},
    {QStringLiteral("signin-credentials"),
     banner(QStringLiteral("credentials"), QStringLiteral("Email or password is not right."))},
    {QStringLiteral("signin-device-limit"),
     banner(QStringLiteral("deviceLimit"),
            QStringLiteral("Device limit reached. Remove one at 127.0.0.1 and try again."))},
    {QStringLiteral("signin-rate-limited"),
     banner(QStringLiteral("rateLimited"),
            QStringLiteral("Too many attempts. Wait a minute and try again."))},
    {QStringLiteral("signin-network"),
     banner(QStringLiteral("network"),
            QStringLiteral("Could not reach the Halcyra panel. Check your connection or turn "
                           "on the VPN."))},
    {QStringLiteral("signin-server"),
     banner(QStringLiteral("server"), QStringLiteral("The panel refused the request (500)."))},
    {QStringLiteral("signin-busy"),
     [](TestApp&, QQuickWindow& window) {
       // Busy is set through the model because a real request could be answered before the picture
       // is taken.
       QObject* model = openSheet(window, QStringLiteral("ada@example.com"), QStringLiteral("hunter2"));
       return model && QMetaObject::invokeMethod(model, "showBusyForScreenshot");
     }},
};

}  // namespace
}  // namespace kavro::test
