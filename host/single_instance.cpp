#include "single_instance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>

#include <stdexcept>

namespace kavro::host {

namespace {
constexpr int kWaitMs = 2000;
}

QString SingleInstance::socketPath() {
  // XDG_RUNTIME_DIR is the user's own (mode 0700); Qt falls back to a private folder in
  // /tmp when it is not set.
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
         QStringLiteral("/kavroferrow.socket");
}

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), _path(std::move(socketPath)) {
  connect(&_server, &QLocalServer::newConnection, this, &SingleInstance::_accept);
}

bool SingleInstance::handOverToRunning(const QString& file) {
  QLocalSocket socket;
  socket.connectToServer(_path);
  if (!socket.waitForConnected(kWaitMs)) return false;
  socket.write(file.toUtf8() + '\n');
  if (!socket.waitForBytesWritten(kWaitMs)) return false;
  // The running instance closes the connection once it has read the request.
  socket.waitForDisconnected(kWaitMs);
  return true;
}

void SingleInstance::listen() {
  QDir().mkpath(QFileInfo(_path).absolutePath());
  _server.setSocketOptions(QLocalServer::UserAccessOption);
  if (_server.listen(_path)) return;
  // Left by an instance that ended without closing it: nobody answered handOverToRunning.
  QLocalServer::removeServer(_path);
  if (!_server.listen(_path))
    throw std::runtime_error("Cannot listen on " + _path.toStdString() + " for later starts: " +
                             _server.errorString().toStdString());
}

void SingleInstance::_accept() {
  while (QLocalSocket* socket = _server.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) return;
      const QString file = QString::fromUtf8(socket->readLine()).chopped(1);
      socket->disconnectFromServer();
      emit activated(file);
    });
  }
}

}  // namespace kavro::host
