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

  // Byte size of sealed part n (from 1): its plaintext plus the 16-byte tag.
  int64_t partSize(int64_t n) const;
  // Where part n starts in the whole sealed file.
  int64_t partOffset(int64_t n) const { return (n - 1) * (chunkSize + 16); }
  // The record as the JSON files of earlier versions held it.
  static Transfer fromJson(const nlohmann::json& json);
};

enum class Lookup { found, notFound, revoked, expired };

struct Found {
  Lookup lookup;
  std::optional<Transfer> transfer;
};

// Live transfers a create may not push past; 0: no limit.
struct ActiveLimits {
  int perOwner = 0;
  int perAddress = 0;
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
  // false when the record is gone.
  bool markComplete(const std::string& id);
  // Deletes the record and remembers why; the deleted record, or nullopt when another
  // caller deleted it first.
  std::optional<Transfer> remove(const std::string& id, Lookup reason, int64_t now);
  // Ids of every transfer that is over.
  std::vector<std::string> overIds(int64_t now);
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
