/*
 * Keeps transfers, their download grants and a table of deleted ids in SQL, and turns rows into
 * Transfer values and back. A download runs through startDownload, which counts it and stores a
 * grant, then renewGrant, which extends that grant, then finishDownload, which counts its end and
 * tells whether the transfer is spent. Callers pass in the current time, and expiry is judged
 * against it, in SQL or in over(). When a transfer is removed, its reason and counts move to the
 * gone table, which later lookups consult once the transfer's own row is missing.
 */
#include "records.h"

#include <algorithm>

namespace kavro::server {

namespace {

// The order matters: fromRow reads these columns by position, for the SELECT in find and the
// RETURNING in remove alike. A column added in the middle shifts every index after it.
const char* kColumns =
    "id, manifest, upload_id, owner_token_hash, owner, address, plan, created, expires_at, complete, "
    "max_downloads, started, completed";

// These names are stored in the gone table and read back by reasonLookup, so changing one alters
// the meaning of rows already written. Any value other than expired or used is stored as
// "revoked".
const char* reasonName(Lookup reason) {
  return reason == Lookup::expired ? "expired" : reason == Lookup::used ? "downloaded" : "revoked";
}

// A name it does not know reads as revoked, the same fallback reasonName uses.
Lookup reasonLookup(const std::string& name) {
  return name == "expired" ? Lookup::expired : name == "downloaded" ? Lookup::used : Lookup::revoked;
}

// SQL NULL becomes nullopt, which for max_downloads means no limit. A stored 0 stays a 0 and is a
// real limit, so the two must not be merged.
std::optional<int64_t> optionalInteger(const SqlRow& row, size_t column) {
  if (!row.values.at(column)) return std::nullopt;
  return row.integer(column);
}

SqlValue optionalValue(const std::optional<int64_t>& v) {
  if (!v) return nullptr;
  return *v;
}

// Why there is no record of this id.
Lookup goneLookup(SqlTransaction& tx, const std::string& id) {
  auto gone = tx.query("SELECT reason FROM gone WHERE id = $1", {id});
  return gone.empty() ? Lookup::notFound : reasonLookup(gone[0].text(0));
}

// A grant not yet done and not run out keeps a transfer whose downloads are used.
const char* kLiveGrants = "SELECT COUNT(*) FROM grants WHERE transfer_id = $1 AND done = 0 AND expires_at > $2";

// Clamped at 0: a limit of 5 with 3 started leaves 2, and with 7 started leaves 0 rather than -2.
// No limit gives nullopt, not a large number.
std::optional<int64_t> left(const std::optional<int64_t>& max, int64_t started) {
  if (!max) return std::nullopt;
  return std::max<int64_t>(0, *max - started);
}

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
  t.maxDownloads = optionalInteger(row, 10);
  t.started = row.integer(11);
  t.completed = row.integer(12);
  // The three sizes have no columns of their own; they are taken from the stored manifest. A
  // manifest lacking one of them makes at() throw, so the row cannot be read at all.
  t.chunkSize = t.manifest.at("chunkSize").get<int64_t>();
  t.chunkCount = t.manifest.at("chunkCount").get<int64_t>();
  t.cipherSize = t.manifest.at("cipherSize").get<int64_t>();
  return t;
}

// The values follow the order of $1 to $13 in kInsert, so the two must change together. The
// complete flag is stored as 1 or 0, and a missing limit as NULL.
SqlParams toParams(const Transfer& t) {
  return {t.id,    t.manifest.dump(), t.uploadId,  t.ownerTokenHash,         t.owner,
          t.address, t.plan,          t.created,   t.expiresAt,              int64_t(t.complete ? 1 : 0),
          optionalValue(t.maxDownloads), t.started, t.completed};
}

// A taken id inserts nothing and raises no error; create learns of it from a changed-row count of
// 0, while importRecord simply keeps the row that was there.
const char* kInsert =
    "INSERT INTO transfers (id, manifest, upload_id, owner_token_hash, owner, address, plan, created, "
    "expires_at, complete, max_downloads, started, completed) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) ON CONFLICT (id) DO NOTHING";

// Live: not past its expiry, and complete or still within the time to complete.
const char* kLive = "expires_at > $2 AND (complete = 1 OR created > $3)";

}  // namespace

std::optional<int64_t> Transfer::downloadsLeft() const { return left(maxDownloads, started); }

// Takes the tags off the whole size first, then gives part n what is left, up to one chunk. With
// cipherSize 282, chunkCount 3 and chunkSize 100 the plaintext is 234, so parts 1 and 2 are 116
// bytes and part 3 is 34 + 16 = 50. n must lie between 1 and chunkCount, as it is not checked
// here.
int64_t Transfer::partSize(int64_t n) const {
  int64_t plain = cipherSize - 16 * chunkCount;
  int64_t rest = plain - (n - 1) * chunkSize;
  return (rest > chunkSize ? chunkSize : rest) + 16;
}

// The download limit and both counters keep their defaults, so a record read this way is unlimited
// with nothing started. Only the address may be absent; any other missing member throws.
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

// The exact opposite of kLive, and the two must stay so, or a transfer could count against a limit
// while being over. With a time to complete of 3600 and created 1000, an incomplete transfer is
// over from 4600 on, when kLive's created > 1000 also fails.
bool TransferRecords::over(const Transfer& t, int64_t now) const {
  return t.expiresAt <= now || (!t.complete && now - t.created >= _incompleteTtl);
}

TransferRecords::Created TransferRecords::create(const Transfer& t, const ActiveLimits& limits, int64_t now) {
  Created result = Created::created;
  _db.transaction([&](SqlTransaction& tx) {
    // Set again inside the lambda, here and in the methods below, so that the outcome depends on
    // the last run alone should the transaction run it more than once.
    result = Created::created;
    // An id in the gone table counts as taken too, so a deleted id cannot come back as another
    // transfer until forgetGoneBefore drops it.
    if (!tx.query("SELECT 1 FROM transfers WHERE id = $1 UNION ALL SELECT 1 FROM gone WHERE id = $1", {t.id})
             .empty()) {
      result = Created::exists;
      return;
    }
    // The column name is pasted into the SQL, so it must be a literal from this code; the value is
    // bound as a parameter. kLive uses $2 and $3, which fixes the order of the three parameters.
    auto count = [&](const char* column, const std::string& value) {
      return tx.query(std::string("SELECT COUNT(*) FROM transfers WHERE ") + column + " = $1 AND " + kLive,
                      {value, now, now - _incompleteTtl})
          .at(0)
          .integer(0);
    };
    // The new transfer is not in the count yet, hence >=: with a limit of 3, two live ones let it
    // in and three refuse it.
    if (limits.perOwner > 0 && count("owner", t.owner) >= limits.perOwner) {
      result = Created::tooManyForOwner;
      return;
    }
    // Without the test for an empty address, all transfers stored without one would share a single
    // limit.
    if (limits.perAddress > 0 && !t.address.empty() && count("address", t.address) >= limits.perAddress) {
      result = Created::tooManyForAddress;
      return;
    }
    // No row inserted means the id was taken after the check above.
    if (tx.execute(kInsert, toParams(t)) == 0) result = Created::exists;
  });
  return result;
}

Found TransferRecords::find(const std::string& id) {
  Found found{Lookup::notFound, std::nullopt};
  _db.transaction([&](SqlTransaction& tx) {
    found = {Lookup::notFound, std::nullopt};
    auto rows = tx.query(std::string("SELECT ") + kColumns + " FROM transfers WHERE id = $1", {id});
    if (!rows.empty()) {
      found = {Lookup::found, fromRow(rows[0])};
      return;
    }
    found.lookup = goneLookup(tx, id);
  });
  return found;
}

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

// With a manifest, the first UPDATE touches only an incomplete record. When it changes nothing,
// the second matches the row whether complete or not, so repeating a completion still returns true
// and false is left for a missing record.
bool TransferRecords::markComplete(const std::string& id, const std::optional<nlohmann::ordered_json>& manifest) {
  int64_t changed = 0;
  _db.transaction([&](SqlTransaction& tx) {
    changed = 0;
    // The description goes in with the completion, in one statement: no reader sees the
    // transfer complete without it. A completion asked again keeps the first one's.
    if (manifest)
      changed = tx.execute("UPDATE transfers SET manifest = $2, complete = 1 WHERE id = $1 AND complete = 0",
                           {id, manifest->dump()});
    if (changed == 0) changed = tx.execute("UPDATE transfers SET complete = 1 WHERE id = $1", {id});
  });
  return changed > 0;
}

std::optional<Transfer> TransferRecords::remove(const std::string& id, Lookup reason, int64_t now) {
  std::optional<Transfer> removed;
  _db.transaction([&](SqlTransaction& tx) {
    removed.reset();
    // Deleting and reading in one statement lets a single caller receive the row; a second one
    // gets none and leaves the stored reason untouched.
    auto rows = tx.query(std::string("DELETE FROM transfers WHERE id = $1 RETURNING ") + kColumns, {id});
    if (rows.empty()) return;
    removed = fromRow(rows[0]);
    tx.execute("DELETE FROM grants WHERE transfer_id = $1", {id});
    // The counts stay with the id, for the sender to ask for.
    tx.execute(
        "INSERT INTO gone (id, reason, at, owner_token_hash, max_downloads, started, completed) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7) "
        "ON CONFLICT (id) DO UPDATE SET reason = excluded.reason, at = excluded.at, "
        "owner_token_hash = excluded.owner_token_hash, max_downloads = excluded.max_downloads, "
        "started = excluded.started, completed = excluded.completed",
        {id, std::string(reasonName(reason)), now, removed->ownerTokenHash, optionalValue(removed->maxDownloads),
         removed->started, removed->completed});
  });
  return removed;
}

// The started count comes from the caller's copy, the grants from the database. Since started only
// grows here, an older copy can miss that the limit was reached but cannot report it too early.
bool TransferRecords::usedUp(const Transfer& t, int64_t now) {
  if (!t.limited() || t.started < *t.maxDownloads) return false;
  bool none = false;
  _db.transaction([&](SqlTransaction& tx) { none = tx.query(kLiveGrants, {t.id, now}).at(0).integer(0) == 0; });
  return none;
}

// The same test as usedUp, put to all transfers in one query.
std::vector<std::string> TransferRecords::usedUpIds(int64_t now) {
  std::vector<std::string> ids;
  _db.transaction([&](SqlTransaction& tx) {
    ids.clear();
    for (const auto& row : tx.query("SELECT id FROM transfers WHERE max_downloads IS NOT NULL AND started >= max_downloads "
                                    "AND NOT EXISTS (SELECT 1 FROM grants WHERE transfer_id = transfers.id AND done = 0 "
                                    "AND expires_at > $1)",
                                    {now}))
      ids.push_back(row.text(0));
  });
  return ids;
}

GrantResult TransferRecords::startDownload(const std::string& id, const std::string& grantHash, int64_t now,
                                           int64_t ttl) {
  GrantResult result;
  _db.transaction([&](SqlTransaction& tx) {
    result = {};
    // The condition and the count in one statement: of concurrent starts, no more than the
    // limit find a download left.
    auto rows = tx.query(
        "UPDATE transfers SET started = started + 1 WHERE id = $1 AND complete = 1 AND expires_at > $2 "
        "AND (max_downloads IS NULL OR started < max_downloads) RETURNING max_downloads, started",
        {id, now});
    if (rows.empty()) {
      // No row was updated, so this second look finds out which condition failed.
      auto still = tx.query("SELECT max_downloads, started, complete, expires_at FROM transfers WHERE id = $1", {id});
      if (still.empty()) {
        result.lookup = goneLookup(tx, id);
      } else if (still[0].integer(2) == 1 && still[0].integer(3) > now) {
        // The row is complete and unexpired, so the limit is the one condition left that can have
        // stopped the update.
        result.outcome = GrantResult::used;
        result.lookup = Lookup::found;
        result.downloadsLeft = 0;
      } else {
        // The outcome stays noTransfer. Lookup::found here means the transfer exists but is not
        // complete yet.
        result.lookup = still[0].integer(3) > now ? Lookup::found : Lookup::expired;
      }
      return;
    }
    tx.execute("INSERT INTO grants (token_hash, transfer_id, expires_at, done) VALUES ($1, $2, $3, 0)",
               {grantHash, id, now + ttl});
    // RETURNING gives started after the increment, so this download is already taken off: the
    // third start of three returns 3 and leaves 0.
    result = {GrantResult::granted, Lookup::found, left(optionalInteger(rows[0], 0), rows[0].integer(1)), now + ttl};
  });
  return result;
}

GrantResult TransferRecords::renewGrant(const std::string& id, const std::string& grantHash, int64_t now,
                                        int64_t ttl) {
  GrantResult result;
  _db.transaction([&](SqlTransaction& tx) {
    result = {};
    auto t = tx.query("SELECT max_downloads, started FROM transfers WHERE id = $1 AND expires_at > $2", {id, now});
    if (t.empty()) {
      result.lookup = goneLookup(tx, id);
      // An expired row that has not been removed yet has no entry in gone, so goneLookup says
      // notFound. Finding the row without the expiry condition turns that into expired.
      if (result.lookup == Lookup::notFound && !tx.query("SELECT 1 FROM transfers WHERE id = $1", {id}).empty())
        result.lookup = Lookup::expired;
      return;
    }
    result.lookup = Lookup::found;
    result.downloadsLeft = left(optionalInteger(t[0], 0), t[0].integer(1));
    // The conditions keep a finished or run-out grant from being revived. The new expiry counts
    // from now, not from the old one: at 1000 with a ttl of 600 it becomes 1600. The started count
    // does not change.
    if (tx.execute("UPDATE grants SET expires_at = $3 WHERE token_hash = $1 AND transfer_id = $2 AND done = 0 "
                   "AND expires_at > $4",
                   {grantHash, id, now + ttl, now}) == 0) {
      result.outcome = GrantResult::expired;
      return;
    }
    result.outcome = GrantResult::renewed;
    result.expiresAt = now + ttl;
  });
  return result;
}

GrantResult TransferRecords::finishDownload(const std::string& id, const std::string& grantHash, int64_t now) {
  GrantResult result;
  _db.transaction([&](SqlTransaction& tx) {
    result = {};
    // Expiry is not tested, so a download that ends after the transfer ran out is still counted
    // while the row exists.
    auto t = tx.query("SELECT max_downloads, started FROM transfers WHERE id = $1", {id});
    if (t.empty()) {
      result.lookup = goneLookup(tx, id);
      return;
    }
    result.lookup = Lookup::found;
    const auto max = optionalInteger(t[0], 0);
    const int64_t started = t[0].integer(1);
    result.downloadsLeft = left(max, started);
    // A grant that ran out may still say its download finished; once only.
    auto grant = tx.query("SELECT done FROM grants WHERE token_hash = $1 AND transfer_id = $2", {grantHash, id});
    if (grant.empty()) {
      result.outcome = GrantResult::expired;
      return;
    }
    // Only the change from 0 to 1 adds to completed; a repeated call reports done again without
    // counting twice.
    if (grant[0].integer(0) == 0) {
      tx.execute("UPDATE grants SET done = 1 WHERE token_hash = $1", {grantHash});
      tx.execute("UPDATE transfers SET completed = completed + 1 WHERE id = $1", {id});
    }
    result.outcome = GrantResult::done;
    // This grant is already marked done, so only others can hold the transfer. With a limit of 2
    // and both started, the first to finish gets false while the second grant is live, and the
    // second gets true.
    result.finished = max && started >= *max && tx.query(kLiveGrants, {id, now}).at(0).integer(0) == 0;
  });
  return result;
}

DownloadCounts TransferRecords::downloadCounts(const std::string& id) {
  DownloadCounts counts;
  _db.transaction([&](SqlTransaction& tx) {
    counts = {};
    auto live = tx.query("SELECT owner_token_hash, max_downloads, started, completed FROM transfers WHERE id = $1", {id});
    if (!live.empty()) {
      counts = {Lookup::found, live[0].text(0), optionalInteger(live[0], 1), live[0].integer(2), live[0].integer(3)};
      return;
    }
    // Ids deleted before counts were kept have no owner token here.
    auto gone = tx.query(
        "SELECT reason, owner_token_hash, max_downloads, started, completed FROM gone "
        "WHERE id = $1 AND owner_token_hash IS NOT NULL",
        {id});
    if (!gone.empty())
      counts = {reasonLookup(gone[0].text(0)), gone[0].text(1), optionalInteger(gone[0], 2), gone[0].integer(3),
                gone[0].integer(4)};
  });
  return counts;
}

// The two tests of over() as SQL, with the same boundaries.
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

bool TransferRecords::exists(const std::string& id) {
  bool found = false;
  _db.transaction([&](SqlTransaction& tx) { found = !tx.query("SELECT 1 FROM transfers WHERE id = $1", {id}).empty(); });
  return found;
}

// After this an id reads as notFound instead of its reason, its counts are lost, and create
// accepts it again.
void TransferRecords::forgetGoneBefore(int64_t before) {
  _db.transaction([&](SqlTransaction& tx) { tx.execute("DELETE FROM gone WHERE at < $1", {before}); });
}

void TransferRecords::importRecord(const Transfer& t) {
  _db.transaction([&](SqlTransaction& tx) { tx.execute(kInsert, toParams(t)); });
}

// Stores no owner token hash, so downloadCounts does not report such an id. An entry already there
// wins, which keeps the counts remove stored with it.
void TransferRecords::importGone(const std::string& id, Lookup reason, int64_t at) {
  _db.transaction([&](SqlTransaction& tx) {
    tx.execute("INSERT INTO gone (id, reason, at) VALUES ($1, $2, $3) ON CONFLICT (id) DO NOTHING",
               {id, std::string(reasonName(reason)), at});
  });
}

}  // namespace kavro::server
