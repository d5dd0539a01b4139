/*
 * Opens first and checks the descriptor after, so swapping the path in between cannot get another
 * file past the check.
 */
#include "own_file.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro {

// exists() follows links and misses a dangling one, hence the second test.
bool pathTaken(const QString& path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); }

bool isOwnFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         st.st_nlink == 1 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int openOwnFile(const QString& path, int flags) {
  const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!isOwnFile(fd)) {
    ::close(fd);
    // Set after close, which may itself change errno.
    errno = EPERM;
    return -1;
  }
  return fd;
}

int createOwnFile(const QString& path, int mode) {
  return ::open(QFile::encodeName(path).constData(),
                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace kavro
