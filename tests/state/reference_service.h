#pragma once
// The reference transfer service in this test process, on a free loopback port, storing
// in the test's folder. Stops with the object.

#include "transfer_server.h"

#include <QString>

#include <memory>

namespace kavro::test {

class ReferenceService {
 public:
  explicit ReferenceService(const QString& dataDir, const QString& accountsFile = {}) {
    server::ServerOptions options;
    options.port = 0;
    options.dataDir = dataDir.toStdString();
    options.accountsFile = accountsFile.toStdString();
    options.quiet = true;
    _server = std::make_unique<server::TransferServer>(options);
    _server->start();
  }
  ~ReferenceService() { _server->stop(); }

  QString base() const { return QString::fromStdString(_server->publicBase()); }
  server::TransferStorage& storage() { return _server->storage(); }

 private:
  std::unique_ptr<server::TransferServer> _server;
};

}  // namespace kavro::test
