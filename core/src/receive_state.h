#pragma once
// What a partly received file already holds: beside NAME.part lies NAME.part.json, saying
// which transfer the bytes belong to and which parts were opened (authenticated) and
// written. A file of another transfer, or of another size or digest, is never continued.
//
// On disk: {"v":1,"id":…,"size":…,"sha256":…,"done":[0,3,1,…]}, compact, in this order,
// and "grant":… at the end while the download holds a grant of the service's (which opens
// nothing without the link's key).

#include <QString>

#include <optional>
#include <set>

namespace kavro {

struct ReceiveState {
  QString id;  // the transfer id text
  qint64 size = 0;
  QString sha256;  // the sealed digest
  std::set<qint64> done;
  QString grant;  // empty: none

  bool sameFile(const ReceiveState& other) const {
    return id == other.id && size == other.size && sha256 == other.sha256;
  }

  QByteArray encode() const;
  // Nothing when the file is missing, unreadable, not of this form, or not this user's
  // alone (own_file.h).
  static std::optional<ReceiveState> read(const QString& path);
  // Written to a new path + ".XXXXXX", then renamed over path. FileError on failure.
  void write(const QString& path) const;
};

}  // namespace kavro
