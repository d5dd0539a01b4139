/*
 * Lets QML tests start transfers, sign out and read state through the providers of the application
 * whose engine made the given item. Sends and sign-outs run on as coroutines after the call
 * returns, so a test has to wait for their effect in the state.
 */
#include "transfers_test_tools.h"

#include "account_notifier.h"
#include "providers.h"
#include "transfers_notifier.h"
#include "ui_context.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <qqml.h>

namespace kavro::test {

namespace {

Providers& providersOf(QQuickItem* item) {
  return ui::UiContext::of(qmlEngine(item)).providers();
}

// Takes path by value, since the coroutine may outlive the caller's string. Nobody awaits the
// result, so exceptions end here.
QCoro::Task<void> sendQuietly(TransfersNotifier& transfers, QString path) {
  try {
    co_await transfers.send(std::move(path));
  } catch (...) {
  }
}

}  // namespace

void TransfersTestTools::send(QQuickItem* item, const QString& path) const {
  sendQuietly(providersOf(item).transfersProvider(), path);
}

QString TransfersTestTools::idOf(QQuickItem* item, const QString& name) const {
  const auto& state = providersOf(item).transfersProvider().value().value();
  if (state)
    for (const auto& r : state->records)
      if (r.name == name) return r.id;
  return {};
}

QString TransfersTestTools::accountEmail(QQuickItem* item) const {
  const auto& account = providersOf(item).accountProvider().value().value();
  return account && account->email ? *account->email : QString();
}

bool TransfersTestTools::accountBusy(QQuickItem* item) const {
  const auto& account = providersOf(item).accountProvider().value().value();
  return account && account->busy;
}

void TransfersTestTools::signOut(QQuickItem* item) const {
  // The notifier is a parameter, not a capture: parameters are kept in the coroutine's frame,
  // while captures would vanish with this temporary lambda at the first suspension.
  [](AccountNotifier& account) -> QCoro::Task<void> {
    try {
      co_await account.signOut();
    } catch (...) {
    }
  }(providersOf(item).accountProvider());
}

void registerTransfersTestTools() {
  qmlRegisterSingletonType<TransfersTestTools>("KAVROFerrow.TransfersTest", 1, 0,
                                               "TransfersTools",
                                               [](QQmlEngine*, QJSEngine*) -> QObject* {
                                                 return new TransfersTestTools;
                                               });
}
Q_COREAPP_STARTUP_FUNCTION(registerTransfersTestTools)

}  // namespace kavro::test
