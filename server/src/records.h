#pragma once
// Transfer records and the memory of deleted ids, in the database. Every change is one
// transaction, so service processes sharing the database never lose or duplicate a record:
// of two that revoke the same transfer, exactly one deletes it.

#include "database.h"
#include "server_options.h"

#include <nlohmann/json.hpp>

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
  std::optional<int64_t> maxDownloads;  // none: any number
  int64_t started = 0;                  // downloads begun (grants handed out)
  int64_t completed = 0;                // downloads that said they were done

  bool limited() const { return maxDownloads.has_value(); }
  // Downloads that may still begin; none for an unlimited transfer.
  std::optional<int64_t> downloadsLeft() const;

  // A one-pass send creates its transfer before the file's digest exists: its manifest
  // keeps "meta" null until the completion brings the sealed description. Never handed out,
  // since only completed transfers are.
  bool awaitsDescription() const {
    return !complete && manifest.contains("meta") && manifest["meta"].is_null();
  }

  // Byte size of sealed part n (from 1): its plaintext plus the 16-byte tag.
  int64_t partSize(int64_t n) const;
  // Where part n starts in the whole sealed file.
  int64_t partOffset(int64_t n) const { return (n - 1) * (chunkSize + 16); }
  // The record as the JSON files of earlier versions held it.
  static Transfer fromJson(const nlohmann::json& json);
};

// used: deleted after its last allowed download.
enum class Lookup { found, notFound, revoked, expired, used };

struct Found {
  Lookup lookup;
  std::optional<Transfer> transfer;
};

// Live transfers a create may not push past; 0: no limit.
struct ActiveLimits {
  int perOwner = 0;
  int perAddress = 0;
};

// The counts of downloads the sender may ask for, also after the transfer was deleted.
struct DownloadCounts {
  Lookup lookup = Lookup::notFound;  // found while the transfer lives
  std::string ownerTokenHash;
  std::optional<int64_t> maxDownloads;
  int64_t started = 0;
  int64_t completed = 0;
};

// What a request for a download grant came to.
struct GrantResult {
  enum Outcome {
    granted,     // a new grant, one download counted
    renewed,     // a live grant, its life extended
    done,        // a grant's download counted as complete (again: counted once)
    used,        // no download left
    expired,     // the grant is unknown, run out, or its download already done
    noTransfer,  // no live, complete transfer (lookup says why)
  } outcome = noTransfer;
  Lookup lookup = Lookup::notFound;
  std::optional<int64_t> downloadsLeft;
  int64_t expiresAt = 0;
  // A limited transfer with no download left and no live grant: to be deleted.
  bool finished = false;
};

class TransferRecords {
 public:
  // A transfer not completed within incompleteTtlSeconds of its creation is over then.
  TransferRecords(Database& db, int64_t incompleteTtlSeconds);

  enum class Created { created, exists, tooManyForOwner, tooManyForAddress };
  // Counts the live transfers and inserts in one transaction, so concurrent creates cannot
  // pass a limit together.
  Created create(const Transfer& transfer, const ActiveLimits& limits, int64_t now);
  // The record, whether or not it is over; or why there is none.
  Found find(const std::string& id);
  // Past its expiry, or never completed in time.
  bool over(const Transfer& t, int64_t now) const;
  int activeCount(const std::string& owner, int64_t now);
  // false when the record is gone. With a manifest, an incomplete record gets it in the
  // same statement (the one-pass send's final description).
  bool markComplete(const std::string& id, const std::optional<nlohmann::ordered_json>& manifest = std::nullopt);
  // Deletes the record and remembers why; the deleted record, or nullopt when another
  // caller deleted it first.
  std::optional<Transfer> remove(const std::string& id, Lookup reason, int64_t now);
  // Ids of every transfer that is over, and of every limited one whose downloads are all
  // used and whose grants have all run out or are done.
  std::vector<std::string> overIds(int64_t now);
  // Whether a limited transfer has used its downloads and holds no live grant.
  bool usedUp(const Transfer& t, int64_t now);
  std::vector<std::string> usedUpIds(int64_t now);

  // Download grants: each change in one transaction, so that processes sharing the
  // database never hand out more downloads than allowed. Grants are named by the hash of
  // their token. A grant lives `ttl` seconds after its last use.
  GrantResult startDownload(const std::string& id, const std::string& grantHash, int64_t now, int64_t ttl);
  // Extends a live grant (renewal, or a part fetched with it).
  GrantResult renewGrant(const std::string& id, const std::string& grantHash, int64_t now, int64_t ttl);
  // Counts the grant's download as complete.
  GrantResult finishDownload(const std::string& id, const std::string& grantHash, int64_t now);
  DownloadCounts downloadCounts(const std::string& id);
  bool exists(const std::string& id);
  // Forgets deleted ids older than `before`.
  void forgetGoneBefore(int64_t before);
  // Records of earlier versions' JSON files; existing ids are kept as they are.
  void importRecord(const Transfer& transfer);
  void importGone(const std::string& id, Lookup reason, int64_t at);

 private:
  Database& _db;
  int64_t _incompleteTtl;
};

}  // namespace kavro::server
