// Stopping the service: kavroferrow-server stops it from its signal thread, which may act
// before the serving thread listens, and again when run() returns.

#include "server_fixture.h"

#include <thread>

namespace kavro::server::test {
namespace {

class ServerLifecycle : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    stopServer();  // each test runs its own
  }

  ServerOptions options() const {
    ServerOptions o;
    o.port = 0;
    o.dataDir = dataDir / "data";
    o.quiet = true;
    // The stop race is what these tests hold; a full pool of workers started a thousand
    // times only makes them slow (under the sanitizers, past their time-out).
    o.threads = 2;
    return o;
  }
};

// A stop that comes before the listening loop runs must not be lost (run() would never
// return), and the second of two stops must not return while the first still joins the
// threads (the server would be destroyed under it).
TEST_F(ServerLifecycle, AStopBeforeRunMakesRunReturnAtOnce) {
  TransferServer server(options());
  server.bind();
  std::thread([&] { server.stop(); }).join();
  server.run();
}

TEST_F(ServerLifecycle, StopsFromTwoThreadsAtAnyMomentEndRunAndLeaveNothingRunning) {
  for (int round = 0; round < 1000; ++round) {
    auto server = std::make_unique<TransferServer>(options());
    server->bind();
    TransferServer* raw = server.get();
    std::thread signalled([raw] { raw->stop(); });
    server->run();   // must return even when the stop came before it listened
    server->stop();  // must not return while the other stop still joins threads
    server.reset();
    signalled.join();
  }
}

}  // namespace
}  // namespace kavro::server::test
