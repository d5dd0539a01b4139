// Stopping the service: kavroferrow-server stops it from its signal thread, which may act
// before the serving thread listens, and again when run() returns.

#include "disk.h"
#include "server_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    o.diskReserveBytes = 0;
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

// A second service on an address in use would otherwise share its connections with the
// first (each answering some of one client's requests with its own data).
TEST_F(ServerLifecycle, ASecondServiceOnAnAddressInUseIsRefused) {
  TransferServer first(options());
  const int port = first.start();
  ServerOptions o = options();
  o.port = port;
  o.dataDir = dataDir / "second";
  TransferServer second(o);
  try {
    second.bind();
    ADD_FAILURE() << "the second service listened on the first one's port";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot listen on 127.0.0.1:" + std::to_string(port) +
                                         ": the address is in use (is another kavroferrow-server running there?)");
  }
  httplib::Client c("127.0.0.1", port);
  auto me = c.Get("/v1/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
}

// Whoever reads the signing key can sign part URLs. A key of the service's own is made
// private; one another user installed readable to others is refused, naming the fix.
TEST_F(ServerLifecycle, ASigningKeyOthersCanReadIsMadePrivateOrRefused) {
  const std::string key = "it1hrP6fazdkHLtHejkknozWK_i3kmOSfXRXPUycY8g";
  ServerOptions o = options();
  o.signingKeyFile = dataDir / "own.key";
  writeFileAtomic(o.signingKeyFile, key, 0644);
  { TransferServer own(o); }
  struct stat st {};
  ASSERT_EQ(::stat(o.signingKeyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  if (::geteuid() != 0) GTEST_SKIP() << "a key owned by another user needs root to make";
  // Installed by root for a service that runs as nobody, as a careless setup does.
  const std::filesystem::path shared = dataDir / "shared";
  ensureDirectory(shared, 0755);
  ::chmod(dataDir.c_str(), 0755);
  o.signingKeyFile = shared / "signing.key";
  writeFileAtomic(o.signingKeyFile, key, 0640);
  o.dataDir = shared / "data";
  ensureDirectory(o.dataDir, 0700);
  ASSERT_EQ(::chown(o.dataDir.c_str(), 65534, 65534), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string said = "started";
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) said = "could not become nobody";
    else try {
        TransferServer refused(o);
      } catch (const std::exception& e) {
        said = e.what();
      }
    (void)!::write(pipeFds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string said;
  char buffer[1024];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
  ::close(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  const std::string file = o.signingKeyFile.string();
  EXPECT_EQ(said, "The signing key " + file + " can be read by other users, and this service (running as nobody) "
                  "cannot make it private. Replace it with a copy only the service can read: install -m 0600 -o nobody " +
                  file + " " + file + ".new && mv " + file + ".new " + file);
  ASSERT_EQ(::stat(o.signingKeyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace kavro::server::test
