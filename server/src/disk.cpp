/*
 * Turns failed POSIX file calls into exceptions that carry the path and the errno text. New
 * content is built under a sibling name and takes the target's place only once it is synced.
 * Cleanup calls can overwrite errno, so it is saved before them and restored for fail, which reads
 * it.
 */
#include "disk.h"

#include "codec.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kavro::server {

namespace {
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}
}  // namespace

void syncPath(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("Cannot open", path);
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  errno = saved;
  if (rc != 0) fail("Cannot sync", path);
}

void writeFileAtomic(const std::filesystem::path& target, std::string_view data, mode_t mode) {
  auto temp = target;
  // The random suffix and O_EXCL keep two writers of one target apart; staying in the same folder
  // lets rename work.
  temp += "." + hex(randomBytes(6)) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail("Cannot create", temp);
  size_t done = 0;
  // write may take fewer bytes than asked, so each pass continues from done; empty data leaves an
  // empty file.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = saved;
      fail("Cannot write", temp);
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail("Cannot write", temp);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail("Cannot replace", target);
  }
  // The rename is durable only once the folder is synced; a throw here comes after the target was
  // already replaced.
  syncPath(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path());
}

std::string readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("Cannot open", path);
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      fail("Cannot read", path);
    }
    if (n == 0) break;
    out.append(buffer, size_t(n));
  }
  ::close(fd);
  return out;
}

void ensureDirectory(const std::filesystem::path& path, mode_t mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return;
  // For a/b/c this makes a, then a/b. It stops at an existing folder, an empty parent or the root,
  // its own parent.
  if (!path.parent_path().empty() && path.parent_path() != path)
    ensureDirectory(path.parent_path(), mode);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail("Cannot create the folder", path);
}

}  // namespace kavro::server

namespace kavro::server {

int64_t freeBytes(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0)
    throw std::runtime_error("Cannot read the free space of " + path.string() + ": " + std::strerror(errno));
  // f_bavail counts units of f_frsize: 1000 blocks of 4096 bytes give 4096000.
  return int64_t(info.f_bavail) * int64_t(info.f_frsize);
}

}  // namespace kavro::server
