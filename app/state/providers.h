#pragma once
// The shared values of one application process. Each is created on first read and kept
// for the life of the container; nothing is disposed before that.

#include "platform.h"
#include "settings.h"

#include <QFuture>
#include <QObject>

#include <memory>

namespace kavro {

class AccountNotifier;
class Engine;
class PreferencesNotifier;
class TransfersNotifier;

class Providers : public QObject {
  Q_OBJECT

 public:
  Providers(std::shared_ptr<Platform> platform, Settings settings, QObject* parent = nullptr);
  ~Providers() override;

  // The process's one Engine: started on the first call, and every call (every notifier)
  // gets the same future, so they share one API client and its token. Finishes with the
  // engine, or with the error that stopped its start. Check it with isFinished() /
  // co_await it.
  QFuture<std::shared_ptr<Engine>> engineProvider();
  TransfersNotifier& transfersProvider();
  AccountNotifier& accountProvider();
  // The user's choices in the data folder (not the addresses of settings()).
  PreferencesNotifier& preferencesProvider();

  const std::shared_ptr<Platform>& platform() const { return _platform; }
  const Settings& settings() const { return _settings; }

 private:
  std::shared_ptr<Platform> _platform;
  Settings _settings;
  std::optional<QFuture<std::shared_ptr<Engine>>> _engine;
  TransfersNotifier* _transfers = nullptr;
  AccountNotifier* _account = nullptr;
  PreferencesNotifier* _preferences = nullptr;
};

}  // namespace kavro
