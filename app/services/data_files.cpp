#include "data_files.h"

#include "errors.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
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
#ifdef Q_OS_UNIX
    // Also a stale .tmp of an older version may be open to others: close it before writing.
    if (::fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0) fail("protect", tmp, std::strerror(errno));
#endif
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

void makePrivateDirectory(const QString& path) {
  namespace fs = std::filesystem;
  const fs::path dir = fsPath(path);
  std::error_code error;
  // Missing parents first, from the outermost, each made closed rather than closed later.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, error); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    fs::create_directory(*it, error);
    if (error)
      fail("create the folder", QString::fromStdU16String(it->u16string()), error.message());
    fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error)
      fail("protect the folder", QString::fromStdU16String(it->u16string()), error.message());
  }
  if (!fs::is_directory(dir, error))
    fail("create the folder", path, error ? error.message() : std::string("a file has that name"));

  constexpr fs::perms others = fs::perms::group_all | fs::perms::others_all;
  // Through a link, if the user put the folder elsewhere: it is still this folder.
  fs::permissions(dir, others, fs::perm_options::remove, error);
  if (error) fail("protect the folder", path, error.message());
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    std::error_code ignored;
    // Not through links: what they point at lies outside the folder.
    if (entry.symlink_status(ignored).type() == fs::file_type::regular)
      fs::permissions(entry.path(), others, fs::perm_options::remove | fs::perm_options::nofollow,
                      ignored);
  }
  if (error) fail("read the folder", path, error.message());
}

}  // namespace kavro
