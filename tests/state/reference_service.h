#pragma once
// The reference transfer service in this test process, on a free loopback port, storing
// in the test's folder. Stops with the object; stop() and start() in between play a
// service that goes away and comes back at the same address with everything it stored.

#include "transfer_server.h"

#include <QString>

#include <memory>

namespace kavro::test {

class ReferenceService {
 public:
  // onePass false: a service that does not offer the one-pass send (senders hash first).
  explicit ReferenceService(const QString& dataDir, const QString& accountsFile = {},
                            bool onePass = true) {
    _options.port = 0;
    _options.onePass = onePass;
    _options.dataDir = dataDir.toStdString();
    _options.accountsFile = accountsFile.toStdString();
    _options.quiet = true;
    _options.diskReserveBytes = 0;  // small files: never refused for a full disk
    start();
  }
  ~ReferenceService() { stop(); }

  // Serves again on the port of the first start.
  void start() {
    if (_server) return;
    _server = std::make_unique<server::TransferServer>(_options);
    _options.port = _server->start();
  }
  void stop() {
    if (_server) _server->stop();
    _server.reset();
  }

  QString base() const { return QString::fromStdString(_server->publicBase()); }
  server::TransferStorage& storage() { return _server->storage(); }

 private:
  server::ServerOptions _options;
  std::unique_ptr<server::TransferServer> _server;
};

}  // namespace kavro::test
