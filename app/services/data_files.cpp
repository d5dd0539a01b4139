#include "data_files.h"

#include "errors.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kavro {

namespace {

std::filesystem::path fsPath(const QString& path) { return std::filesystem::path(path.toStdU16String()); }

[[noreturn]] void fail(const char* what, const QString& path, const std::string& reason) {
  throw FileError(std::string("Could not ") + what + " " + path.toStdString() + ": " + reason + ".");
}

#ifdef Q_OS_UNIX
// After a rename the directory entry itself must reach the disk, or a crash can bring the
// old file back. Best effort: some file systems refuse fsync on directories.
void syncDirectoryOf(const QString& path) {
  const QByteArray dir = QFile::encodeName(QString::fromStdU16String(fsPath(path).parent_path().u16string()));
  const int fd = ::open(dir.isEmpty() ? "." : dir.constData(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
#endif

}  // namespace

std::optional<QByteArray> readFileIfExists(const QString& path) {
  QFile file(path);
  if (!file.exists()) return std::nullopt;
  if (!file.open(QIODevice::ReadOnly)) fail("read", path, file.errorString().toStdString());
  QByteArray data = file.readAll();
  if (file.error() != QFileDevice::NoError) fail("read", path, file.errorString().toStdString());
  return data;
}

void writeFileAtomically(const QString& path, const QByteArray& data) {
  const QString tmp = path + QStringLiteral(".tmp");
  {
    QFile file(tmp);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      fail("write", tmp, file.errorString().toStdString());
    if (file.write(data) != data.size() || !file.flush())
      fail("write", tmp, file.errorString().toStdString());
#ifdef Q_OS_UNIX
    if (::fsync(file.handle()) != 0) fail("write", tmp, std::strerror(errno));
#endif
  }
  renameFile(tmp, path);
#ifdef Q_OS_UNIX
  syncDirectoryOf(path);
#endif
}

void removeFileIfExists(const QString& path) {
  std::error_code error;
  std::filesystem::remove(fsPath(path), error);
  if (error) fail("delete", path, error.message());
}

void renameFile(const QString& from, const QString& to) {
  std::error_code error;
  std::filesystem::rename(fsPath(from), fsPath(to), error);
  if (error) fail("rename", from + QStringLiteral(" to ") + to, error.message());
}

void makeDirectories(const QString& path) {
  std::error_code error;
  std::filesystem::create_directories(fsPath(path), error);
  if (error) fail("create the folder", path, error.message());
}

}  // namespace kavro
