#pragma once
// NAME.part while a download fills it: locked for this process, written part by part at the
// parts' offsets, read back only for parts an earlier run wrote.
//
// Parts go straight to the disk (O_DIRECT) where the file system takes it. A download
// writes each byte once and takes the digest from memory, so the page cache would only
// cost a copy per byte (in a virtual machine, with a host fault per fresh page: about half
// of a get's CPU time) and leave the whole file to flush at the final fsync. Where direct
// writes are refused, they go through the cache.

#include <QString>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace kavro {

// Memory for one part, aligned as direct writes need it; a download reuses a few.
class PartBuffer {
 public:
  static constexpr qint64 kAlign = 4096;
  explicit PartBuffer(qint64 capacity);
  char* data() const { return _data.get(); }
  qint64 capacity() const { return _capacity; }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  qint64 _capacity;
  std::unique_ptr<char, Free> _data;
};

class PartFile {
 public:
  enum class Open {
    create,    // a new file: path must not exist (a link planted there is not followed)
    continue_, // an earlier run's file, only if it is this user's alone (own_file.h)
  };
  // Opens and locks path. ReceiveError(busy) when another download holds it; FileError.
  PartFile(const QString& path, Open how);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Sets the size; empty first drops every byte an earlier run left. FileError.
  void resize(qint64 size, bool emptyFirst);
  // Writes size bytes at offset; data from a PartBuffer. Safe from several threads at once
  // for ranges that do not overlap. FileError.
  void write(qint64 offset, const char* data, qint64 size);
  // Reads exactly size bytes at offset. FileError, StateError when the file is shorter.
  void read(qint64 offset, char* into, qint64 size) const;
  // Everything written is on the disk. FileError.
  void sync();

  const QString& path() const { return _path; }

 private:
  void writeAll(int fd, qint64 offset, const char* data, qint64 size);

  QString _path;
  int _fd = -1;
  int _directFd = -1;  // the same file opened with O_DIRECT, or -1
  std::atomic<bool> _direct{false};
};

}  // namespace kavro
