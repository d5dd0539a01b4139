#include "receive_state.h"

#include "errors.h"
#include "own_file.h"

#include <QFile>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace kavro {

QByteArray ReceiveState::encode() const {
  nlohmann::ordered_json json{{"v", 1},
                              {"id", id.toStdString()},
                              {"size", size},
                              {"sha256", sha256.toStdString()},
                              {"done", done}};
  if (!grant.isEmpty()) json["grant"] = grant.toStdString();
  return QByteArray::fromStdString(json.dump());
}

std::optional<ReceiveState> ReceiveState::read(const QString& path) {
  // Only a state this user alone could have written: another's could point the download
  // at their file.
  const int fd = openOwnFile(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return std::nullopt;
  }
  const QByteArray text = file.read(1 << 20);
  try {
    const auto json = nlohmann::json::parse(text.toStdString());
    if (json.at("v").get<int>() != 1) return std::nullopt;
    ReceiveState state;
    state.id = QString::fromStdString(json.at("id").get<std::string>());
    state.size = json.at("size").get<qint64>();
    state.sha256 = QString::fromStdString(json.at("sha256").get<std::string>());
    for (const auto& i : json.at("done")) state.done.insert(i.get<qint64>());
    if (json.contains("grant")) state.grant = QString::fromStdString(json.at("grant").get<std::string>());
    return state;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ReceiveState::write(const QString& path) const {
  // Written whole under a fresh temporary name (created, never opened through a link
  // someone planted) and renamed over the old state, so a SIGKILL leaves either of them,
  // never half. Not synced: a state that lost its parts' bytes in a power cut is caught by
  // the whole file's digest, and a sync per part costs more than the part itself on a busy
  // disk.
  QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
  const auto failed = [&](int error) {
    const QString why = QString::fromLocal8Bit(std::strerror(error));
    return FileError(QStringLiteral("cannot save %1: %2").arg(path, why).toStdString(),
                     why.toStdString());
  };
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw failed(errno);
  const QByteArray text = encode();
  qint64 written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.constData() + written, size_t(text.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.constData());
      throw failed(error);
    }
    written += n;
  }
  ::close(fd);
  if (std::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
    const int error = errno;
    ::unlink(temporary.constData());
    throw failed(error);
  }
}

}  // namespace kavro
