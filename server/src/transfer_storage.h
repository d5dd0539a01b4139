#pragma once
// Transfers on the local disk: one folder per transfer holding its record and its sealed
// parts, plus a short memory of revoked and expired ids so the receiving page can say why
// a link stopped working.
//
//   <data>/transfers/<id>/transfer.json   record, replaced atomically
//   <data>/transfers/<id>/<n>.part        sealed part n (from 1), renamed into place whole
//   <data>/gone.json                      id -> {"reason": "revoked"|"expired", "at": seconds}
//
// A transfer exists exactly when its transfer.json does; a folder without one is debris of
// a killed server and is removed at start.

#include "server_options.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavro::server {

struct Transfer {
  std::string id;
  nlohmann::ordered_json manifest;
  std::string uploadId;
  std::string ownerTokenHash;  // hex SHA-256; the token itself is never stored
  std::string owner;           // "device:<id>" or "account:<e-mail>"
  std::string address;         // client address key of an anonymous create; empty otherwise
  std::string plan;
  int64_t created = 0;
  int64_t expiresAt = 0;
  int64_t chunkSize = 0;
  int64_t chunkCount = 0;
  int64_t cipherSize = 0;
  bool complete = false;

  // Byte size of sealed part n (from 1): its plaintext plus the 16-byte tag.
  int64_t partSize(int64_t n) const;
  nlohmann::ordered_json toJson() const;
  static Transfer fromJson(const nlohmann::json& json);
};

enum class Lookup { found, notFound, revoked, expired };

struct Found {
  Lookup lookup;
  std::optional<Transfer> transfer;
};

class TransferStorage {
 public:
  // Loads every stored transfer; throws std::runtime_error when the folder is unusable.
  // A transfer not completed within incompleteTtlSeconds of its creation expires then.
  TransferStorage(std::filesystem::path dataDir, Clock clock, int64_t incompleteTtlSeconds);

  // false when a transfer with this id exists (or existed and is remembered as gone).
  bool create(const Transfer& transfer);
  // An expired transfer found here is deleted on the spot.
  Found find(const std::string& id);
  // Live transfers of one owner.
  int activeCount(const std::string& owner);
  // Live transfers created anonymously from one client address key.
  int activeCountFrom(const std::string& address);

  std::filesystem::path partPath(const std::string& id, int64_t n) const;
  // A fresh temporary name inside the transfer's folder for a part being received.
  std::filesystem::path tempPartPath(const std::string& id, int64_t n) const;
  // Renames a fully received (and synced) part into place. Fails, removing the temporary
  // file, when the transfer is gone or already complete.
  enum class Commit { stored, gone, alreadyComplete };
  Commit commitPart(const std::string& id, int64_t n, const std::filesystem::path& temp,
                    const std::string& etag);

  // Checks every part against the ETags the client holds and marks the transfer complete.
  // Returns an empty text on success, else a sentence naming the first part at fault.
  struct CompleteResult {
    Lookup lookup;
    std::string problem;
  };
  CompleteResult complete(const std::string& id, const std::map<int64_t, std::string>& etags);

  // Deletes the transfer and remembers why. false when there was none.
  bool remove(const std::string& id, Lookup reason);
  // Deletes every expired transfer and forgets gone ids older than 30 days.
  void sweep();

 private:
  std::filesystem::path folder(const std::string& id) const;
  // Past its expiry, or never completed in time.
  bool over(const Transfer& t, int64_t now) const;
  void writeRecord(const Transfer& transfer);
  void removeLocked(const std::string& id, Lookup reason);
  void saveGone();
  std::string etagLocked(const std::string& id, int64_t n);

  std::filesystem::path _root;
  std::filesystem::path _goneFile;
  Clock _clock;
  int64_t _incompleteTtl;
  std::mutex _mutex;
  std::map<std::string, Transfer> _transfers;
  std::map<std::string, std::map<int64_t, std::string>> _etags;  // cache; recomputed after a restart
  std::map<std::string, std::pair<Lookup, int64_t>> _gone;
};

}  // namespace kavro::server
