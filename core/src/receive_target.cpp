#include "receiver.h"

#include "own_file.h"
#include "receive_state.h"
#include "safe_name.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace kavro {
namespace {

bool isOwnPath(const QString& path) {
  const int fd = openOwnFile(path, O_RDONLY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

QString Receiver::target(const RemoteFile& file, const QString& out, bool force) {
  QString folder = QDir::currentPath();
  QString name = safeFileName(file.name);
  if (!out.isEmpty()) {
    const QFileInfo chosen(out);
    if (chosen.isDir()) {
      folder = chosen.absoluteFilePath();
    } else {
      folder = chosen.absolutePath();
      name = chosen.fileName();
    }
  }
  for (int k = 0; k < 10000; ++k) {
    const QString path = QDir(folder).filePath(numberedName(name, k));
    // An earlier run of this transfer, in files only this user can have written; anything
    // else under these names (another user may have planted them) is passed over.
    const auto state = ReceiveState::read(statePath(path));
    const bool ours = state && state->id == file.link.id &&
                      (!pathTaken(partPath(path)) || isOwnPath(partPath(path)));
    if (pathTaken(path) && !(force && QFileInfo(path).isFile())) continue;
    if ((pathTaken(partPath(path)) || pathTaken(statePath(path))) && !ours) continue;
    return path;
  }
  throw FileError(QStringLiteral("no free name for %1 in %2").arg(name, folder).toStdString());
}

}  // namespace kavro
