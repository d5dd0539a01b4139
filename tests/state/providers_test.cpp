// The container of a process's shared values: Engine::init builds a new engine on every
// call, so the one engine that the notifiers share (one API client, one token) is the
// container's.

#include "engine.h"
#include "memory_storage.h"
#include "providers.h"
#include "wait.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorofuture.h>

using namespace kavro;

namespace {

QCoro::Task<std::shared_ptr<Engine>> engineOf(QFuture<std::shared_ptr<Engine>> future) {
  co_return co_await future;
}

}  // namespace

TEST(Providers, EveryReaderGetsTheProcesssOneEngine) {
  QTemporaryDir home;
  auto platform = std::make_shared<Platform>();
  platform->secureStorage = std::make_shared<MemoryStorage>();
  platform->sodiumLoader = std::make_shared<UnavailableSodiumLoader>();
  platform->dataBaseDir = home.path();

  Providers providers(platform, Settings());
  const auto first = providers.engineProvider();
  const auto second = providers.engineProvider();  // asked again before the first is ready
  const auto engine = wait(engineOf(first));
  ASSERT_TRUE(engine);
  EXPECT_EQ(wait(engineOf(second)), engine);
  EXPECT_EQ(wait(engineOf(providers.engineProvider())), engine);

  // Another container stands for another process, which builds its own.
  Providers other(platform, Settings());
  EXPECT_NE(wait(engineOf(other.engineProvider())), engine);
}
