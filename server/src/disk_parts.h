#pragma once
// Sealed parts on the local disk, for a service that runs as one process:
//
//   <data>/transfers/<id>/<n>.part        sealed part n (from 1), renamed into place whole
//
// The records live in the database; a folder whose transfer has no record is debris of a
// killed service and is removed at start.

#include "part_store.h"
#include "records.h"
#include "url_signer.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kavro::server {

class DiskParts final : public PartStore {
 public:
  // Throws std::runtime_error when the folder is unusable. Part URLs are the service's own,
  // under `publicBase` (read at each call: it is known once the port is bound).
  DiskParts(std::filesystem::path dataDir, const UrlSigner& signer, const std::string& publicBase, Clock clock);

  std::string begin(const std::string& id) override;
  void abandon(const std::string&, const std::string&) override {}
  std::string uploadUrl(const Transfer& t, int64_t n, int64_t seconds) override;
  // Checks under the lock that commits take, so no part changes between the check and the
  // record saying complete.
  std::string complete(const Transfer& t, const std::map<int64_t, std::string>& etags,
                       const std::function<bool()>& markComplete) override;
  void discard(const Transfer& t) override { discard(t.id); }
  std::string downloadUrl(const Transfer&, int64_t) override { return {}; }
  void check(int64_t timeoutMs) override;

  const std::filesystem::path& root() const { return _root; }
  std::filesystem::path partPath(const std::string& id, int64_t n) const;
  // A fresh temporary name for a part being received (its folder is made when missing).
  std::filesystem::path tempPartPath(const std::string& id, int64_t n);
  enum class Commit { stored, gone, alreadyComplete };
  // Renames a received part into place when `state` (asked under the same lock that
  // completion and deletion take) says `stored`; removes it otherwise.
  Commit commit(const std::string& id, int64_t n, const std::filesystem::path& temp, const std::string& etag,
                const std::function<Commit()>& state);
  void discard(const std::string& id);
  // Removes leftover temporary files, and the folders `known` says have no record.
  void removeDebris(const std::function<bool(const std::string& id)>& known);

 private:
  std::filesystem::path folder(const std::string& id) const { return _root / id; }
  std::string etagLocked(const std::string& id, int64_t n);

  std::filesystem::path _root;
  const UrlSigner& _signer;
  const std::string& _publicBase;
  Clock _clock;
  std::mutex _mutex;
  std::map<std::string, std::map<int64_t, std::string>> _etags;  // cache; recomputed after a restart
};

}  // namespace kavro::server
