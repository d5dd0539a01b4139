#include "receive_state.h"

#include "errors.h"

#include <QFile>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kavro {

QByteArray ReceiveState::encode() const {
  nlohmann::ordered_json json{{"v", 1},
                              {"id", id.toStdString()},
                              {"size", size},
                              {"sha256", sha256.toStdString()},
                              {"done", done}};
  return QByteArray::fromStdString(json.dump());
}

std::optional<ReceiveState> ReceiveState::read(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray text = file.read(1 << 20);
  try {
    const auto json = nlohmann::json::parse(text.toStdString());
    if (json.at("v").get<int>() != 1) return std::nullopt;
    ReceiveState state;
    state.id = QString::fromStdString(json.at("id").get<std::string>());
    state.size = json.at("size").get<qint64>();
    state.sha256 = QString::fromStdString(json.at("sha256").get<std::string>());
    for (const auto& i : json.at("done")) state.done.insert(i.get<qint64>());
    return state;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ReceiveState::write(const QString& path) const {
  // Written whole under a temporary name and renamed over the old state, so a SIGKILL
  // leaves either of them, never half. Not synced: a state that lost its parts' bytes in a
  // power cut is caught by the whole file's digest, and a sync per part costs more than
  // the part itself on a busy disk.
  const QString temporary = path + QStringLiteral(".tmp");
  QFile file(temporary);
  const QByteArray text = encode();
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size()) {
    const QString why = file.errorString();
    file.remove();
    throw FileError(QStringLiteral("cannot save %1: %2").arg(path, why).toStdString(),
                    why.toStdString());
  }
  file.close();
  if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) !=
      0) {
    const QString why = QString::fromLocal8Bit(std::strerror(errno));
    QFile::remove(temporary);
    throw FileError(QStringLiteral("cannot save %1: %2").arg(path, why).toStdString(),
                    why.toStdString());
  }
}

}  // namespace kavro
