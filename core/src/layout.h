#pragma once
// How a file of a given size is cut into 8 MiB parts.

#include "transfer_format.h"

#include <QString>
#include <QtGlobal>

namespace kavro {

class ChunkLayout {
 public:
  static constexpr qint64 kChunkSize = format::kChunkSize;

  // Throws std::invalid_argument naming "totalSize" and its value when negative.
  explicit ChunkLayout(qint64 totalSize);

  qint64 totalSize() const { return _totalSize; }
  qint64 chunkSize() const { return kChunkSize; }
  qint64 count() const { return _partCount; }

  // Plaintext length of part i; std::out_of_range unless 0 <= i < count.
  qint64 plainSize(qint64 i) const;
  // 1 for an empty file, else ceil(totalSize / 8 MiB).
  static qint64 _count(qint64 totalSize);
  // "ChunkLayout(total=10, chunk=8388608, count=1)"
  QString toString() const;

 private:
  qint64 _totalSize;
  qint64 _partCount;
};

}  // namespace kavro
