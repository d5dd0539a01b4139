#include "receive_state.h"

#include "errors.h"

#include <QFile>
#include <QSaveFile>
#include <nlohmann/json.hpp>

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
  QSaveFile file(path);
  // A SIGKILL between two saves leaves either the old state or the new one, never half.
  file.setDirectWriteFallback(false);
  if (!file.open(QIODevice::WriteOnly) || file.write(encode()) < 0 || !file.commit())
    throw FileError(QStringLiteral("cannot save %1: %2").arg(path, file.errorString()).toStdString(),
                    file.errorString().toStdString());
}

}  // namespace kavro
