/*
 * Keeps two descriptors on one file: a cached one that holds the lock and serves reads, resizing,
 * syncing and unaligned tails, and a direct one for whole aligned blocks. The constructor opens,
 * locks and then reopens for direct access. Each write chooses by its offset and size, and an
 * EINVAL from a direct write turns that route off for the object's life.
 */
#include "part_file.h"

#include "errors.h"
#include "own_file.h"
#include "receive_error.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kavro {

namespace {

FileError fileError(const QString& what, const QString& path, int error) {
  const QString why = QString::fromLocal8Bit(std::strerror(error));
  return FileError(QStringLiteral("cannot %1 %2: %3").arg(what, path, why).toStdString(),
                   why.toStdString());
}

}  // namespace

// Rounds up to a whole number of blocks, so 5000 becomes 8192.
PartBuffer::PartBuffer(qint64 capacity)
    : _capacity((capacity + kAlign - 1) / kAlign * kAlign),
      _data(static_cast<char*>(std::aligned_alloc(size_t(kAlign), size_t(_capacity)))) {
  if (!_data) throw std::bad_alloc();
}

PartFile::PartFile(const QString& path, Open how) : _path(path) {
  _fd = how == Open::create ? createOwnFile(path, 0644) : openOwnFile(path, O_RDWR);
  if (_fd < 0 && errno == EPERM)
    throw FileError(QStringLiteral("%1 is not a file of yours alone, so it is not continued")
                        .arg(path)
                        .toStdString());
  if (_fd < 0)
    throw fileError(how == Open::create ? QStringLiteral("create") : QStringLiteral("open"), path,
                    errno);
  // Fails at once instead of waiting for the holder. A throwing constructor runs no destructor, so
  // the descriptor is closed by hand.
  if (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(_fd);
    throw ReceiveError(ReceiveError::Kind::busy,
                       QStringLiteral("Another download is writing %1 right now.")
                           .arg(QFileInfo(path).fileName()));
  }
  // Opened again through the descriptor, not the name, so it is the very file locked above.
  const QByteArray self = "/proc/self/fd/" + QByteArray::number(_fd);
  // A refusal here is no error: _directFd stays -1 and writes go through _fd.
  _directFd = ::open(self.constData(), O_WRONLY | O_CLOEXEC | O_DIRECT);
  _direct = _directFd >= 0;
}

PartFile::~PartFile() {
  if (_directFd >= 0) ::close(_directFd);
  ::close(_fd);  // and so the lock
}

void PartFile::resize(qint64 size, bool emptyFirst) {
  // Shrinking to 0 first makes the regrown file read as zeros; without it, old bytes below the new
  // size survive.
  if ((emptyFirst && ::ftruncate(_fd, 0) != 0) || ::ftruncate(_fd, off_t(size)) != 0)
    throw fileError(QStringLiteral("resize"), _path, errno);
}

void PartFile::writeAll(int fd, qint64 offset, const char* data, qint64 size) {
  for (qint64 done = 0; done < size;) {
    // pwrite may take fewer bytes than asked, and carries its own offset, so threads share no file
    // position.
    const ssize_t wrote = ::pwrite(fd, data + done, size_t(size - done), off_t(offset + done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throw fileError(QStringLiteral("write to"), _path, errno);
    }
    done += wrote;
  }
}

void PartFile::write(qint64 offset, const char* data, qint64 size) {
  // Direct writes take whole aligned blocks: a last part's tail goes through the cache.
  constexpr qint64 kAlign = PartBuffer::kAlign;
  // At offset 8192, 10000 bytes give 8192 direct and 1808 cached; at offset 100 nothing goes
  // direct.
  const qint64 aligned = offset % kAlign == 0 ? size / kAlign * kAlign : 0;
  if (_direct && aligned > 0) {
    const ssize_t wrote = ::pwrite(_directFd, data, size_t(aligned), off_t(offset));
    if (wrote >= 0) {
      writeAll(_fd, offset + wrote, data + wrote, size - wrote);
      return;
    }
    // After EINTR the whole range is written through the cache, and direct writes stay on.
    if (errno != EINVAL && errno != EINTR)
      throw fileError(QStringLiteral("write to"), _path, errno);
    // A file system that takes O_DIRECT at open but not the write: the cache from now on.
    if (errno == EINVAL) _direct = false;
  }
  writeAll(_fd, offset, data, size);
}

void PartFile::read(qint64 offset, char* into, qint64 size) const {
  for (qint64 done = 0; done < size;) {
    const ssize_t got = ::pread(_fd, into + done, size_t(size - done), off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw fileError(QStringLiteral("read"), _path, errno);
    // Zero means end of file; without this throw the loop would never finish.
    if (got == 0) throw StateError("file shorter than expected");
    done += got;
  }
}

void PartFile::sync() {
  if (::fsync(_fd) != 0) throw fileError(QStringLiteral("write"), _path, errno);
}

}  // namespace kavro
