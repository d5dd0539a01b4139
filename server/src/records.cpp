/*
 * Keeps transfers in one SQL table and the ids of deleted ones in another, `gone`, so that a
 * lookup can still tell why a transfer is missing. Rows become Transfer values and back by column
 * position, and the chunk figures are read out of the stored manifest, having no columns of their
 * own. Each database method works inside one transaction and passes its result out through
 * captured variables. Whether a transfer still counts is decided both in SQL and in over(), and
 * the two must agree.
 */
#include "records.h"

namespace kavro::server {

namespace {

// fromRow reads these by index, so a column added or moved here must change there too.
const char* kColumns =
    "id, manifest, upload_id, owner_token_hash, owner, address, plan, created, expires_at, complete";

const char* reasonName(Lookup reason) { return reason == Lookup::expired ? "expired" : "revoked"; }

// Throws when the stored manifest does not parse or lacks one of the three sizes, so one bad row
// makes the calling method fail.
Transfer fromRow(const SqlRow& row) {
  Transfer t;
  t.id = row.text(0);
  t.manifest = nlohmann::ordered_json::parse(row.text(1));
  t.uploadId = row.text(2);
  t.ownerTokenHash = row.text(3);
  t.owner = row.text(4);
  t.address = row.text(5);
  t.plan = row.text(6);
  t.created = row.integer(7);
  t.expiresAt = row.integer(8);
  t.complete = row.integer(9) != 0;
  t.chunkSize = t.manifest.at("chunkSize").get<int64_t>();
  t.chunkCount = t.manifest.at("chunkCount").get<int64_t>();
  t.cipherSize = t.manifest.at("cipherSize").get<int64_t>();
  return t;
}

// The order is that of $1 to $10 in kInsert.
SqlParams toParams(const Transfer& t) {
  return {t.id,    t.manifest.dump(), t.uploadId,  t.ownerTokenHash,         t.owner,
          t.address, t.plan,          t.created,   t.expiresAt,              int64_t(t.complete ? 1 : 0)};
}

const char* kInsert =
    "INSERT INTO transfers (id, manifest, upload_id, owner_token_hash, owner, address, plan, created, "
    "expires_at, complete) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT (id) DO NOTHING";

// Live: not past its expiry, and complete or still within the time to complete.
const char* kLive = "expires_at > $2 AND (complete = 1 OR created > $3)";

}  // namespace

// With chunkSize 100, chunkCount 3 and cipherSize 298, the plaintext is 298 - 48 = 250; part 1 has
// 100 + 16 = 116 bytes and part 3 has 50 + 16 = 66. n must lie in 1 to chunkCount, which is not
// checked here.
int64_t Transfer::partSize(int64_t n) const {
  int64_t plain = cipherSize - 16 * chunkCount;
  int64_t rest = plain - (n - 1) * chunkSize;
  return (rest > chunkSize ? chunkSize : rest) + 16;
}

// Only the address may be missing, and is then empty; any other absent field throws.
Transfer Transfer::fromJson(const nlohmann::json& json) {
  Transfer t;
  t.id = json.at("id").get<std::string>();
  t.manifest = json.at("manifest");
  t.uploadId = json.at("uploadId").get<std::string>();
  t.ownerTokenHash = json.at("ownerTokenHash").get<std::string>();
  t.owner = json.at("owner").get<std::string>();
  t.address = json.value("address", std::string());
  t.plan = json.at("plan").get<std::string>();
  t.created = json.at("created").get<int64_t>();
  t.expiresAt = json.at("expiresAt").get<int64_t>();
  t.complete = json.at("complete").get<bool>();
  t.chunkSize = t.manifest.at("chunkSize").get<int64_t>();
  t.chunkCount = t.manifest.at("chunkCount").get<int64_t>();
  t.cipherSize = t.manifest.at("cipherSize").get<int64_t>();
  return t;
}

TransferRecords::TransferRecords(Database& db, int64_t incompleteTtlSeconds)
    : _db(db), _incompleteTtl(incompleteTtlSeconds) {}

// The exact opposite of kLive. With a limit of 3600 s, an incomplete transfer created at 1000 is
// live at 4599 and over at 4600.
bool TransferRecords::over(const Transfer& t, int64_t now) const {
  return t.expiresAt <= now || (!t.complete && now - t.created >= _incompleteTtl);
}

TransferRecords::Created TransferRecords::create(const Transfer& t, const ActiveLimits& limits, int64_t now) {
  Created result = Created::created;
  _db.transaction([&](SqlTransaction& tx) {
    result = Created::created;
    // An id in `gone` is taken as well, so a deleted transfer's id cannot be reused while it is
    // remembered.
    if (!tx.query("SELECT 1 FROM transfers WHERE id = $1 UNION ALL SELECT 1 FROM gone WHERE id = $1", {t.id})
             .empty()) {
      result = Created::exists;
      return;
    }
    // The column name is pasted into the SQL, so pass literals only; the value is bound.
    auto count = [&](const char* column, const std::string& value) {
      return tx.query(std::string("SELECT COUNT(*) FROM transfers WHERE ") + column + " = $1 AND " + kLive,
                      {value, now, now - _incompleteTtl})
          .at(0)
          .integer(0);
    };
    // The new transfer is not yet in the count: with a limit of 3, two live ones let it in and
    // three do not.
    if (limits.perOwner > 0 && count("owner", t.owner) >= limits.perOwner) {
      result = Created::tooManyForOwner;
      return;
    }
    if (limits.perAddress > 0 && !t.address.empty() && count("address", t.address) >= limits.perAddress) {
      result = Created::tooManyForAddress;
      return;
    }
    // The insert skips an id that is already there and then reports 0 rows, which covers one that
    // appeared after the check above.
    if (tx.execute(kInsert, toParams(t)) == 0) result = Created::exists;
  });
  return result;
}

// A live or finished record wins over a `gone` entry for the same id, since `gone` is read only
// when no record is found.
Found TransferRecords::find(const std::string& id) {
  Found found{Lookup::notFound, std::nullopt};
  _db.transaction([&](SqlTransaction& tx) {
    found = {Lookup::notFound, std::nullopt};
    auto rows = tx.query(std::string("SELECT ") + kColumns + " FROM transfers WHERE id = $1", {id});
    if (!rows.empty()) {
      found = {Lookup::found, fromRow(rows[0])};
      return;
    }
    auto gone = tx.query("SELECT reason FROM gone WHERE id = $1", {id});
    if (!gone.empty()) found.lookup = gone[0].text(0) == "expired" ? Lookup::expired : Lookup::revoked;
  });
  return found;
}

// Uses the same condition as the limits in create, so both count alike.
int TransferRecords::activeCount(const std::string& owner, int64_t now) {
  int count = 0;
  _db.transaction([&](SqlTransaction& tx) {
    count = int(tx.query(std::string("SELECT COUNT(*) FROM transfers WHERE owner = $1 AND ") + kLive,
                         {owner, now, now - _incompleteTtl})
                    .at(0)
                    .integer(0));
  });
  return count;
}

bool TransferRecords::markComplete(const std::string& id) {
  int64_t changed = 0;
  _db.transaction(
      [&](SqlTransaction& tx) { changed = tx.execute("UPDATE transfers SET complete = 1 WHERE id = $1", {id}); });
  return changed > 0;
}

// Deleting and reading the row in one statement gives it to a single caller, who can then clean up
// what belongs to it.
std::optional<Transfer> TransferRecords::remove(const std::string& id, Lookup reason, int64_t now) {
  std::optional<Transfer> removed;
  _db.transaction([&](SqlTransaction& tx) {
    removed.reset();
    auto rows = tx.query(std::string("DELETE FROM transfers WHERE id = $1 RETURNING ") + kColumns, {id});
    // No row, no entry in `gone`: an unknown id is not recorded as deleted, and an earlier reason
    // stays.
    if (rows.empty()) return;
    removed = fromRow(rows[0]);
    tx.execute(
        "INSERT INTO gone (id, reason, at) VALUES ($1, $2, $3) "
        "ON CONFLICT (id) DO UPDATE SET reason = excluded.reason, at = excluded.at",
        {id, std::string(reasonName(reason)), now});
  });
  return removed;
}

// The condition is over() written in SQL; change them together.
std::vector<std::string> TransferRecords::overIds(int64_t now) {
  std::vector<std::string> ids;
  _db.transaction([&](SqlTransaction& tx) {
    ids.clear();
    for (const auto& row : tx.query("SELECT id FROM transfers WHERE expires_at <= $1 OR (complete = 0 AND created <= $2)",
                                    {now, now - _incompleteTtl}))
      ids.push_back(row.text(0));
  });
  return ids;
}

// Looks at transfers alone, so a deleted id counts as absent here although create would refuse it.
bool TransferRecords::exists(const std::string& id) {
  bool found = false;
  _db.transaction([&](SqlTransaction& tx) { found = !tx.query("SELECT 1 FROM transfers WHERE id = $1", {id}).empty(); });
  return found;
}

// An id forgotten here is answered with notFound by find and may be created again.
void TransferRecords::forgetGoneBefore(int64_t before) {
  _db.transaction([&](SqlTransaction& tx) { tx.execute("DELETE FROM gone WHERE at < $1", {before}); });
}

void TransferRecords::importRecord(const Transfer& t) {
  _db.transaction([&](SqlTransaction& tx) { tx.execute(kInsert, toParams(t)); });
}

// reasonName stores anything but expired as "revoked".
void TransferRecords::importGone(const std::string& id, Lookup reason, int64_t at) {
  _db.transaction([&](SqlTransaction& tx) {
    tx.execute("INSERT INTO gone (id, reason, at) VALUES ($1, $2, $3) ON CONFLICT (id) DO NOTHING",
               {id, std::string(reasonName(reason)), at});
  });
}

}  // namespace kavro::server
