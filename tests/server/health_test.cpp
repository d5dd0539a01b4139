// The load balancer's view: /healthz answers while the process runs, /readyz only while
// the process can serve, with a sentence saying what is missing when it cannot.

#include "server_fixture.h"

#include <chrono>

namespace kavro::server::test {

namespace {
using json = nlohmann::json;
}

TEST_F(ServerTest, ReadyOnlyWhileThePartStoreCanBeUsed) {
  auto health = client().Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto ready = client().Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;
  EXPECT_EQ(json::parse(ready->body)["status"], "ready");

  KAVRO_DISK_ONLY("The fault suite (tests/scaled) stops the bucket's gateway and cuts the database.");
  // The parts' folder gone from under the process (an unmounted volume, say).
  auto parts = dataDir / "data" / "transfers";
  auto moved = dataDir / "moved away";
  std::filesystem::rename(parts, moved);
  auto refused = client().Get("/readyz");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  auto error = json::parse(refused->body);
  EXPECT_EQ(error["error"], "not_ready");
  EXPECT_NE(error["message"].get<std::string>().find("The part store does not answer: The parts folder"),
            std::string::npos)
      << error;
  EXPECT_EQ(client().Get("/healthz")->status, 200);
  std::filesystem::rename(moved, parts);
  EXPECT_EQ(client().Get("/readyz")->status, 200);
}

// Many probes at once share one check rather than each taking a database connection.
TEST_F(ServerTest, ConcurrentReadinessProbesAllAnswer) {
  std::vector<std::thread> probes;
  std::atomic<int> ready = 0;
  for (int i = 0; i < 6; ++i)  // within the connections one address may have
    probes.emplace_back([&] {
      httplib::Client c("127.0.0.1", server->port());
      auto r = c.Get("/readyz");
      ready += r && r->status == 200;
    });
  for (auto& t : probes) t.join();
  EXPECT_EQ(ready, 6);
}

}  // namespace kavro::server::test
