// A loopback object storage and part-URL service for the upload benchmark: hands out part
// URLs like the transfer API, accepts PUTs, discards their bodies and answers an ETag.
// Prints its port on the first line of stdout, then serves until killed.

#define CPPHTTPLIB_TCP_NODELAY true
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <string>

int main() {
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  int port = 0;
  std::atomic<long long> received{0};

  server.Post(R"(/v1/transfers/([^/]+)/parts)", [&](const httplib::Request& req,
                                                     httplib::Response& res) {
    const auto asked = nlohmann::json::parse(req.body);
    nlohmann::json parts = nlohmann::json::array();
    for (long long n = asked["from"]; n <= asked["to"].get<long long>(); ++n)
      parts.push_back({{"n", n},
                       {"url", "http://127.0.0.1:" + std::to_string(port) + "/s/" +
                                   std::to_string(n)}});
    res.set_content(nlohmann::json{{"parts", parts}}.dump(), "application/json");
  });
  server.Put(R"(/s/(\d+))", [&](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    long long bytes = 0;
    reader([&](const char*, size_t n) {
      bytes += static_cast<long long>(n);
      return true;
    });
    received += bytes;
    res.set_header("ETag", "\"sink-" + req.matches[1].str() + "-" + std::to_string(bytes) + "\"");
  });

  port = server.bind_to_any_port("127.0.0.1");
  std::printf("%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
}
