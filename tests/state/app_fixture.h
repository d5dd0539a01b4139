#pragma once
// One application "process" for the state tests: a Platform with in-memory secure storage
// and a data folder of the test's, and the container of its shared values. A second App
// over the same folder and storage is the same installation after a restart.

#include "account_notifier.h"
#include "engine.h"
#include "memory_storage.h"
#include "platform.h"
#include "providers.h"
#include "transfers_notifier.h"
#include "wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kavro::test {

struct App {
  App(const QString& dataDir, std::shared_ptr<MemoryStorage> storage, const QString& apiBase,
      const QString& panelBase = {})
      : storage(std::move(storage)) {
    platform = std::make_shared<Platform>();
    platform->secureStorage = this->storage;
    platform->sodiumLoader = std::make_shared<SystemSodiumLoader>();
    platform->dataBaseDir = dataDir;
    Settings settings = Settings::fromEnvironment();
    settings.apiBase = QUrl(apiBase);
    settings.panelBase = QUrl(panelBase.isEmpty() ? apiBase : panelBase);
    providers = std::make_unique<Providers>(platform, settings);
    wait(transfers().ready());
  }

  TransfersNotifier& transfers() { return providers->transfersProvider(); }
  AccountNotifier& account() { return providers->accountProvider(); }
  TransfersState state() { return *transfers().value().value(); }
  TransferRecord record(const QString& id) {
    auto r = state().byId(id);
    EXPECT_TRUE(r) << id.toStdString();
    return r ? *r : TransferRecord{};
  }
  QString dataFolder() const { return platform->dataBaseDir + QStringLiteral("/KAVROFerrow"); }

  std::shared_ptr<MemoryStorage> storage;
  std::shared_ptr<Platform> platform;
  std::unique_ptr<Providers> providers;
};

// Runs the event loop until cond holds (or fails the test after a generous limit).
inline void waitUntil(const std::function<bool()>& cond, int limitMs = 30000) {
  QElapsedTimer clock;
  clock.start();
  while (!cond()) {
    ASSERT_LT(clock.elapsed(), limitMs) << "condition not reached";
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

// The bytes of the file at path; empty when it cannot be read.
inline QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A file of n bytes whose content depends on seed, so a mix-up of parts shows.
inline QString writeFile(const QString& path, qint64 n, int seed = 1) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  QByteArray block(1 << 20, Qt::Uninitialized);
  for (qint64 done = 0; done < n;) {
    for (int i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>((done + i) * 31 + seed * 7 + ((done + i) >> 20));
    const qint64 chunk = std::min<qint64>(block.size(), n - done);
    file.write(block.constData(), chunk);
    done += chunk;
  }
  return path;
}

template <typename T>
std::exception_ptr failureOf(QCoro::Task<T> task) {
  try {
    wait(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace kavro::test
