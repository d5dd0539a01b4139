/*
 * Creates the engine and the notifiers on demand and returns the same ones from then on. Each
 * notifier accessor goes through engineProvider when it creates its object, so whichever is called
 * first starts the engine, and the result or error reaches them all through one future.
 */
#include "providers.h"

#include "account_notifier.h"
#include "engine.h"
#include "preferences_notifier.h"
#include "transfers_notifier.h"

#include <QPromise>

namespace kavro {
namespace {

// The arguments are held by value, so the promise lives until the start has ended even if the
// container is gone by then.
QCoro::Task<void> startEngine(std::shared_ptr<QPromise<std::shared_ptr<Engine>>> promise,
                              std::shared_ptr<Platform> platform, Settings settings) {
  std::exception_ptr error;
  try {
    std::shared_ptr<Engine> engine = co_await Engine::init(platform, settings);
    promise->addResult(std::move(engine));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) promise->setException(error);
  promise->finish();
}

}  // namespace

Providers::Providers(std::shared_ptr<Platform> platform, Settings settings, QObject* parent)
    : QObject(parent), _platform(std::move(platform)), _settings(std::move(settings)) {}

Providers::~Providers() = default;

QFuture<std::shared_ptr<Engine>> Providers::engineProvider() {
  if (!_engine) {
    auto promise = std::make_shared<QPromise<std::shared_ptr<Engine>>>();
    // Stored before startEngine runs, so a call made during the start gets this future and does
    // not begin a second engine.
    _engine = promise->future();
    promise->start();
    startEngine(promise, _platform, _settings);
  }
  return *_engine;
}

TransfersNotifier& Providers::transfersProvider() {
  if (!_transfers) _transfers = new TransfersNotifier(engineProvider(), this);
  return *_transfers;
}

AccountNotifier& Providers::accountProvider() {
  if (!_account) _account = new AccountNotifier(engineProvider(), _settings, this);
  return *_account;
}

PreferencesNotifier& Providers::preferencesProvider() {
  if (!_preferences) _preferences = new PreferencesNotifier(engineProvider(), this);
  return *_preferences;
}

}  // namespace kavro
