#pragma once
// A real HTTP server on 127.0.0.1 (a free port) on its own threads, for tests that need
// the network to behave in a scripted way. Handlers run on the server's threads while the
// test's event loop runs, so everything they record goes through the mutex.

#define CPPHTTPLIB_TCP_NODELAY true
#include <httplib.h>

#include <QString>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;

  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);  // httplib compares header names without case
    return it == headers.end() ? std::string() : it->second;
  }
};

class Loopback {
 public:
  Loopback() {
    // Enough threads that kept-alive client connections never starve a new one.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(1);
  }
  ~Loopback() { stop(); }

  // Register handlers first, then start.
  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { server.listen_after_bind(); });
  }
  void stop() {
    if (!_thread.joinable()) return;
    // A stop before the thread entered its loop would be lost and the join would hang.
    while (!server.is_running()) std::this_thread::yield();
    server.stop();
    _thread.join();
  }

  QString url(const QString& path = {}) const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port) + path;
  }

  void record(const httplib::Request& request) {
    std::lock_guard lock(_mutex);
    _requests.push_back({request.method, request.path, request.headers, request.body});
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
  }
  std::vector<RecordedRequest> requestsTo(const std::string& prefix) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
      if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

  httplib::Server server;
  int port = 0;

 private:
  mutable std::mutex _mutex;
  std::vector<RecordedRequest> _requests;
  std::thread _thread;
};
