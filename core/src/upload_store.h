#pragma once
// Where the sealed parts of a file go (the retry around storing one part is in retry.h).

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

namespace kavro {

class UploadStore {
 public:
  virtual ~UploadStore() = default;
  // Stores sealed part i (from 0) and returns the ETag exactly as the storage answered it.
  // Several calls for different parts may run at once.
  virtual QCoro::Task<QString> putChunk(qint64 i, QByteArray sealed) = 0;
};

}  // namespace kavro
