#pragma once
// Transfers: their records in the database and their sealed parts in a part store (the disk
// or an S3 bucket), kept in step. A transfer exists exactly when its record does; the record goes first when one is
// deleted, so a service killed in between leaves only parts, which are removed later.
// Earlier versions kept each record as transfers/<id>/transfer.json and the deleted ids in
// gone.json; those are moved into the database at start.

#include "database.h"
#include "disk_parts.h"
#include "records.h"
#include "server_options.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kavro::server {

class TransferStorage {
 public:
  // Throws std::runtime_error when the data folder is unusable, DatabaseError when the
  // database is. With parts on disk, `dataDir` may hold files of earlier versions to move.
  TransferStorage(Database& db, std::unique_ptr<PartStore> parts, const std::filesystem::path& dataDir, Clock clock,
                  int64_t incompleteTtlSeconds);

  using Created = TransferRecords::Created;
  // Sets the transfer's upload id from the part store.
  Created create(Transfer& transfer, const ActiveLimits& limits = {});
  // A transfer found over its time is deleted on the spot.
  Found find(const std::string& id);
  // Live transfers of one owner.
  int activeCount(const std::string& owner);

  // Where the client PUTs part n.
  std::string uploadUrl(const Transfer& t, int64_t n, int64_t seconds) { return _parts->uploadUrl(t, n, seconds); }
  // See PartStore::downloadUrl.
  std::string downloadUrl(const Transfer& t, int64_t seconds) { return _parts->downloadUrl(t, seconds); }
  PartStore& parts() { return *_parts; }
  // The parts on this machine's disk; nullptr when they are in an object store.
  DiskParts* disk() { return _disk; }
  using Commit = DiskParts::Commit;
  // Puts a fully received (and synced) part in place; removes it when the transfer is gone
  // or already complete.
  Commit commitPart(const std::string& id, int64_t n, const std::filesystem::path& temp, const std::string& etag);

  // Checks every part against the ETags the client holds and marks the transfer complete.
  // Returns an empty text on success, else a sentence naming the first part at fault.
  struct CompleteResult {
    Lookup lookup;
    std::string problem;
  };
  // meta: the sealed description of a transfer that awaits it, stored with the mark.
  CompleteResult complete(const std::string& id, const std::map<int64_t, std::string>& etags,
                          const std::optional<std::string>& meta = std::nullopt);

  // Deletes the transfer and remembers why. false when there was none.
  bool remove(const std::string& id, Lookup reason);
  // Deletes every transfer that is over or whose downloads are all used and finished, and
  // forgets deleted ids older than 30 days.
  void sweep();

  // Download grants (see TransferRecords), living kGrantSeconds after their last use. A
  // finished download that was the last one allowed deletes the transfer, as a revoke does.
  static constexpr int64_t kGrantSeconds = 3600;
  GrantResult startDownload(const std::string& id, const std::string& grantHash);
  GrantResult renewGrant(const std::string& id, const std::string& grantHash);
  GrantResult finishDownload(const std::string& id, const std::string& grantHash);
  DownloadCounts downloadCounts(const std::string& id) { return _records.downloadCounts(id); }

 private:
  void importEarlierFiles(const std::filesystem::path& dataDir);

  // Deletes the parts of a transfer whose record is gone; a store that fails is left to the
  // bucket's lifecycle, with a warning.
  void discard(const Transfer& t);

  Clock _clock;
  TransferRecords _records;
  std::unique_ptr<PartStore> _parts;
  DiskParts* _disk;
};

}  // namespace kavro::server
