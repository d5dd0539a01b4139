#pragma once
// The whole service in one object, so the executable and the tests start it the same way.

#include "server_options.h"
#include "transfer_storage.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>


namespace kavro::server {

struct ServerContext;
class GuardedHttpServer;

class TransferServer {
 public:
  // Opens the data folder (creating it and the signing secret when missing). Throws
  // std::runtime_error with a sentence when the data folder or accounts file is unusable.
  explicit TransferServer(ServerOptions options);
  ~TransferServer();
  TransferServer(const TransferServer&) = delete;
  TransferServer& operator=(const TransferServer&) = delete;

  // Binds the listening socket; returns the port (useful with port 0). Throws on failure.
  int bind();
  // Serves until stop(); bind() first. Returns at once after a stop().
  void run();
  // bind() and serve on a background thread; returns once requests are accepted.
  int start();
  // Ends run() and the background threads; safe from any thread, also more than once.
  void stop();

  int port() const { return _port; }
  // The base URL of links and part URLs.
  std::string publicBase() const;
  TransferStorage& storage();

 private:
  void sweepLoop();

  std::unique_ptr<ServerContext> _ctx;
  std::unique_ptr<GuardedHttpServer> _http;
  int _port = -1;
  std::thread _serveThread;
  std::thread _sweepThread;
  std::mutex _stopMutex;
  std::mutex _sweepMutex;  // also guards _stopping and _serving
  std::condition_variable _sweepWake;
  bool _stopping = false;
  bool _serving = false;  // inside run()'s listening loop, or about to enter it
};

}  // namespace kavro::server
