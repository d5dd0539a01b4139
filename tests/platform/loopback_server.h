#pragma once
// A real HTTP server on 127.0.0.1 (a free port) running in its own thread, for tests that
// need the network to behave in a scripted way.

#define CPPHTTPLIB_TCP_NODELAY true
#include <httplib.h>

#include <QString>
#include <QUrl>

#include <thread>

namespace kavro::test {

class LoopbackServer {
 public:
  // Handlers are added to `http` before start().
  httplib::Server http;

  void start() {
    // The packaged library is compiled, so the macro above does not reach its defaults.
    http.set_tcp_nodelay(true);
    // The socket listens from here on; connections wait in the backlog until the thread
    // accepts them.
    _port = http.bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { http.listen_after_bind(); });
  }
  ~LoopbackServer() {
    if (!_thread.joinable()) return;
    while (!http.is_running()) std::this_thread::yield();
    http.stop();
    _thread.join();
  }
  int port() const { return _port; }
  QUrl url(const QString& path = {}) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_port).arg(path));
  }

 private:
  int _port = 0;
  std::thread _thread;
};

}  // namespace kavro::test
