/*
 * Carries a transfer from creation through upload, completion and download to deletion, pairing
 * each change in the record database with the matching step in the part store. Creation opens the
 * upload in the store before the record is written, while deletion takes the record first and the
 * parts after. Look-ups, finished downloads and the periodic sweep delete through remove(), so
 * whichever of them notices an ended transfer first cleans it up.
 */
#include "transfer_storage.h"

#include "codec.h"
#include "disk.h"

#include <iostream>

namespace kavro::server {

namespace fs = std::filesystem;

namespace {
// 30 * 86400 is 2,592,000 seconds, the same unit as the clock it is subtracted from in sweep().
constexpr int64_t kRememberGoneSeconds = 30 * 86400;
}  // namespace

// _disk is a non-owning view into _parts, so _parts has to stay declared before it. It is null for
// any other store, and the disk-only steps below are then skipped.
TransferStorage::TransferStorage(Database& db, std::unique_ptr<PartStore> parts, const fs::path& dataDir,
                                 Clock clock, int64_t incompleteTtlSeconds)
    : _clock(std::move(clock)),
      _records(db, incompleteTtlSeconds),
      _parts(std::move(parts)),
      _disk(dynamic_cast<DiskParts*>(_parts.get())) {
  if (!_disk) return;
  importEarlierFiles(dataDir);
  // Runs after the import: a folder whose record is not yet in the database would count as debris
  // and lose its parts.
  _disk->removeDebris([this](const std::string& id) { return _records.exists(id); });
}

void TransferStorage::importEarlierFiles(const fs::path& dataDir) {
  // Each file is removed only once its content is in the database, so a service killed
  // during the move finishes it at the next start.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(_disk->root())) {
    fs::path record = entry.path() / "transfer.json";
    if (!entry.is_directory(ec) || !fs::exists(record, ec)) continue;
    try {
      Transfer t = Transfer::fromJson(nlohmann::json::parse(readFile(record)));
      // The folder name is the id the parts are kept under, so a record naming another id must not
      // be imported.
      if (t.id != entry.path().filename().string()) throw std::runtime_error("record of another transfer");
      _records.importRecord(t);
      fs::remove(record);
    } catch (const DatabaseError&) {
      // A database failure says nothing about the file, so it ends the start and leaves the file
      // for the next one.
      throw;
    } catch (const std::exception& e) {
      // Left without a record, the folder goes with the debris.
      std::cerr << "kavroferrow-server: ignoring unreadable " << record << " (" << e.what() << ")\n";
      fs::remove(record, ec);
    }
  }
  fs::path goneFile = dataDir / "gone.json";
  if (fs::exists(goneFile, ec)) {
    try {
      auto json = nlohmann::json::parse(readFile(goneFile));
      // Any reason other than "expired" is taken as revoked.
      for (const auto& [id, g] : json.items())
        _records.importGone(id, g.at("reason") == "expired" ? Lookup::expired : Lookup::revoked,
                            g.at("at").get<int64_t>());
    } catch (const DatabaseError&) {
      throw;
    } catch (const std::exception& e) {
      std::cerr << "kavroferrow-server: ignoring unreadable " << goneFile << ": " << e.what() << "\n";
    }
    fs::remove(goneFile, ec);
  }
}

TransferStorage::Created TransferStorage::create(Transfer& transfer, const ActiveLimits& limits) {
  // The upload id has to be set before the record is written, since the record is made from this
  // transfer.
  transfer.uploadId = _parts->begin(transfer.id);
  Created created = _records.create(transfer, limits, _clock());
  // Without a record nothing would refer to this upload again.
  if (created != Created::created) _parts->abandon(transfer.id, transfer.uploadId);
  return created;
}

Found TransferStorage::find(const std::string& id) {
  Found found = _records.find(id);
  if (found.transfer && _records.over(*found.transfer, _clock())) {
    // The answer is expired whatever remove() returns, as another thread may have deleted the
    // transfer first.
    remove(id, Lookup::expired);
    return {Lookup::expired, std::nullopt};
  }
  // Its last allowed download's grant ran out unfinished, and no sweep came by yet.
  if (found.transfer && _records.usedUp(*found.transfer, _clock())) {
    remove(id, Lookup::used);
    return {Lookup::used, std::nullopt};
  }
  return found;
}

int TransferStorage::activeCount(const std::string& owner) { return _records.activeCount(owner, _clock()); }

TransferStorage::Commit TransferStorage::commitPart(const std::string& id, int64_t n, const fs::path& temp,
                                                    const std::string& etag) {
  // The state is looked up inside the callback, not before the call, so commit() decides on a
  // current record. It reads _records directly: an expired transfer is reported gone here but left
  // for find() or sweep() to delete. Needs the disk store, as _disk is null otherwise.
  return _disk->commit(id, n, temp, etag, [&] {
    Found found = _records.find(id);
    if (!found.transfer || _records.over(*found.transfer, _clock())) return Commit::gone;
    return found.transfer->complete ? Commit::alreadyComplete : Commit::stored;
  });
}

TransferStorage::CompleteResult TransferStorage::complete(const std::string& id,
                                                          const std::map<int64_t, std::string>& etags,
                                                          const std::optional<std::string>& meta) {
  Found found = find(id);
  if (!found.transfer) return {found.lookup, {}};
  std::optional<nlohmann::ordered_json> manifest;
  // A description sent for a transfer that does not await one is ignored, and manifest stays
  // empty.
  if (meta && found.transfer->awaitsDescription()) {
    manifest = found.transfer->manifest;
    (*manifest)["meta"] = *meta;
  }
  // Starts true so that a problem reported without the callback having run is returned as that
  // problem, not as a revoke.
  bool marked = true;
  std::string problem =
      _parts->complete(*found.transfer, etags, [&] { return marked = _records.markComplete(id, manifest); });
  // Revoked between the look-up and the mark.
  if (!marked) return {Lookup::revoked, {}};
  return {Lookup::found, problem};
}

bool TransferStorage::remove(const std::string& id, Lookup reason) {
  auto removed = _records.remove(id, reason, _clock());
  // Only the caller that actually took the record out goes on to discard the parts.
  if (!removed) return false;
  discard(*removed);
  return true;
}

void TransferStorage::discard(const Transfer& t) {
  try {
    _parts->discard(t);
  } catch (const std::exception& e) {
    std::cerr << "kavroferrow-server: warning: the parts of " << t.id << " stay until the store deletes them: "
              << e.what() << "\n";
  }
}

void TransferStorage::sweep() {
  int64_t now = _clock();
  for (const auto& id : _records.overIds(now)) remove(id, Lookup::expired);
  // Queried after the first loop has finished, so a transfer that is both over and used up is
  // remembered as expired, as in find().
  for (const auto& id : _records.usedUpIds(now)) remove(id, Lookup::used);
  _records.forgetGoneBefore(now - kRememberGoneSeconds);
}

GrantResult TransferStorage::startDownload(const std::string& id, const std::string& grantHash) {
  return _records.startDownload(id, grantHash, _clock(), kGrantSeconds);
}

GrantResult TransferStorage::renewGrant(const std::string& id, const std::string& grantHash) {
  return _records.renewGrant(id, grantHash, _clock(), kGrantSeconds);
}

GrantResult TransferStorage::finishDownload(const std::string& id, const std::string& grantHash) {
  GrantResult result = _records.finishDownload(id, grantHash, _clock());
  // The result is returned unchanged even if another thread has already removed the transfer.
  if (result.finished) remove(id, Lookup::used);
  return result;
}

}  // namespace kavro::server
