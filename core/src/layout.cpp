#include "layout.h"

#include <stdexcept>
#include <string>

namespace kavro {

ChunkLayout::ChunkLayout(qint64 totalSize) : _totalSize(totalSize), _partCount(_count(totalSize)) {}

qint64 ChunkLayout::_count(qint64 totalSize) {
  if (totalSize < 0)
    throw std::invalid_argument("totalSize must not be negative, got " +
                                std::to_string(totalSize));
  if (totalSize == 0) return 1;  // an empty file is sent as one empty part
  // Written as (n - 1) / size + 1 so sizes near the 64-bit limit cannot overflow.
  return (totalSize - 1) / kChunkSize + 1;
}

qint64 ChunkLayout::plainSize(qint64 i) const {
  if (i < 0 || i >= _partCount)
    throw std::out_of_range("part index " + std::to_string(i) + " is outside 0.." +
                            std::to_string(_partCount - 1));
  const qint64 rest = _totalSize - i * kChunkSize;
  return rest > kChunkSize - 1 ? kChunkSize : rest;
}

QString ChunkLayout::toString() const {
  return QStringLiteral("ChunkLayout(total=%1, chunk=%2, count=%3)")
      .arg(_totalSize)
      .arg(kChunkSize)
      .arg(_partCount);
}

}  // namespace kavro
