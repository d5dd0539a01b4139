#pragma once
// Sealed parts on the local disk, for a service that runs as one process:
//
//   <data>/transfers/<id>/<n>.part        sealed part n (from 1), renamed into place whole
//
// The records live in the database; a folder whose transfer has no record is debris of a
// killed service and is removed at start.

#include "records.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kavro::server {

class DiskParts {
 public:
  // Throws std::runtime_error when the folder is unusable.
  explicit DiskParts(std::filesystem::path dataDir);

  const std::filesystem::path& root() const { return _root; }
  std::filesystem::path partPath(const std::string& id, int64_t n) const;
  // A fresh temporary name for a part being received (its folder is made when missing).
  std::filesystem::path tempPartPath(const std::string& id, int64_t n);
  enum class Commit { stored, gone, alreadyComplete };
  // Renames a received part into place when `state` (asked under the same lock that
  // completion and deletion take) says `stored`; removes it otherwise.
  Commit commit(const std::string& id, int64_t n, const std::filesystem::path& temp, const std::string& etag,
                const std::function<Commit()>& state);
  // Checks every part against the client's ETags; then runs `markComplete` under the lock,
  // so no part can change between the check and the record saying complete. Empty on
  // success, else a sentence naming the first part at fault.
  std::string complete(const Transfer& t, const std::map<int64_t, std::string>& etags,
                       const std::function<void()>& markComplete);
  void discard(const std::string& id);
  // Removes leftover temporary files, and the folders `known` says have no record.
  void removeDebris(const std::function<bool(const std::string& id)>& known);

 private:
  std::filesystem::path folder(const std::string& id) const { return _root / id; }
  std::string etagLocked(const std::string& id, int64_t n);

  std::filesystem::path _root;
  std::mutex _mutex;
  std::map<std::string, std::map<int64_t, std::string>> _etags;  // cache; recomputed after a restart
};

}  // namespace kavro::server
