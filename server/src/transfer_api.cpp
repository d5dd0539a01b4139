// The transfer API: create a transfer from its manifest, hand out presigned part URLs,
// complete the upload, revoke it, and tell a caller its plan.

#include "client_address.h"
#include "codec.h"
#include "disk.h"
#include "request_checks.h"
#include "server_context.h"

#include <algorithm>
#include <set>

namespace kavro::server {

namespace {

// Sixteen bytes are 128 bits, which unpadded base64url writes in 22 characters. The parentheses
// matter as much as the length: they make the id `req.matches[1]`, which ownedTransfer and
// downloads read.
const char* kIdPattern = "([A-Za-z0-9_-]{22})";
// For a transfer of 300 parts the create answer lists URLs 1 to 256, and the sender asks for 257
// to 300 through the "/parts" route.
constexpr int64_t kFirstUrls = 256;   // URLs handed out with the create answer
constexpr int64_t kMaxUrlBatch = 1000;
// Counted in encoded characters: 65536 of them decode to 49152 bytes of sealed record. The limit
// holds for the description at creation and for the one a completion brings.
constexpr size_t kMaxMetaChars = 65536;
// What this service offers beyond creating and receiving, announced in GET /v1/me so that
// clients offer only those options.
const std::vector<std::string> kFeatures = {"expiry", "download-limit", "password", "download-stats", "one-pass"};
// The upper end of "expiresIn" is the plan's own `ttlSeconds`, so a sender can shorten a
// transfer's life but not stretch it.
constexpr int64_t kMinExpiresIn = 60;
constexpr int64_t kMaxDownloads = 1000;
const char* kShortOfSpace = "The service is short of disk space and takes no new transfers now. Try again later.";

// Who is asking, as resolveCaller found it. `email` stays empty for an anonymous caller. create
// and me dereference `plan` without a test, so it must not be null; the default points at the free
// plan for that reason.
struct Caller {
  bool signedIn = false;
  std::string email;
  const Plan* plan = &Plan::free();
};

// Without a bearer token the caller is anonymous on the free plan; a token that names no
// session is refused, so a signed-out app learns it at once instead of losing its plan.
std::optional<Caller> resolveCaller(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  if (!req.has_header("Authorization")) return Caller{};
  std::string token = bearerToken(req);
  // A header that yields no token is refused without a look-up and gets the same 401 as an ended
  // session, rather than falling back to the free plan.
  auto account = token.empty() ? std::nullopt : ctx.accounts.accountForToken(token);
  if (!account) {
    sendError(res, 401, "unauthorized", "Your session has ended. Sign in again.");
    return std::nullopt;
  }
  return Caller{true, account->email, account->plan};
}

// Shifting by 30 bits divides by 1024^3 and drops the remainder: 5368709120 reads "5 GB", and a
// limit of one and a half times 1024^3 would read "1 GB".
std::string gigabytes(int64_t bytes) { return std::to_string(bytes >> 30) + " GB"; }

// True for whole JSON numbers, false for 1.0, "1" and true. A number from 2^63 to 2^64-1 passes
// here and turns negative in `get<int64_t>()`, so a caller must test the lower bound as well as
// the upper one.
bool isInteger(const nlohmann::json& v) { return v.is_number_integer(); }

// The transfer named in the path, when the X-Owner-Token header proves the caller made it.
std::optional<Transfer> ownedTransfer(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  // The id is looked up before the token is examined, so an unknown id answers 404 whatever token
  // came with it.
  auto found = ctx.storage.find(req.matches[1]);
  if (!found.transfer) {
    sendError(res, 404, "not_found", "This transfer does not exist; it may have been revoked or expired.");
    return std::nullopt;
  }
  // The stored value is the hex hash of the token, so the given one is hashed the same way first.
  // A missing header reads as empty text and would still produce a hash, hence the separate
  // has_header test. The comparison takes constant time so that its duration does not tell how
  // much of the hash matched.
  std::string given = hex(sha256(req.get_header_value("X-Owner-Token")));
  if (!req.has_header("X-Owner-Token") || !constantTimeEquals(given, found.transfer->ownerTokenHash)) {
    sendError(res, 403, "forbidden", "The owner token does not match this transfer.");
    return std::nullopt;
  }
  return found.transfer;
}

// Both ends are included, and `from` above `to` gives an empty list. The range is not checked
// here: create caps it at kFirstUrls, and partUrls passes what partRangeProblem accepted.
Json partList(ServerContext& ctx, const Transfer& t, int64_t from, int64_t to) {
  Json parts = Json::array();
  for (int64_t n = from; n <= to; ++n)
    parts.push_back(Json{{"n", n}, {"url", ctx.storage.uploadUrl(t, n, ctx.options.partUrlTtlSeconds)}});
  return parts;
}

// Checks run from the request's form to the state of the service. A malformed request returns
// before it reaches createLimits, while one refused for its size, the disk space, a duplicate id
// or too many active links has already gone through it.
void create(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto caller = resolveCaller(ctx, req, res);
  if (!caller) return;
  auto body = jsonBody(req, res);
  if (!body) return;
  // Everything below reads the manifest and "deviceId" without testing presence or type again, so
  // this check has to stay ahead of them.
  if (auto problem = manifestProblem(*body); !problem.empty())
    return sendError(res, 400, "bad_manifest", problem);
  if (body->contains("onePass") && !(*body)["onePass"].is_boolean())
    return sendError(res, 400, "bad_request", "\"onePass\" must be true or false.");
  // `value` throws when the member exists with another type; the test above has already turned
  // such a body, a null included, into a 400.
  const bool onePass = body->value("onePass", false);
  if (onePass && !ctx.options.onePass)
    return sendError(res, 400, "bad_request",
                     "This service takes a transfer's description when it is created; hash the file first.");

  const Plan& plan = *caller->plan;
  // Without "expiresIn" the transfer lives as long as the plan allows. Under a plan of 86400
  // seconds, 3600 is taken as given and 86401 is refused rather than cut down.
  int64_t lifetime = plan.ttlSeconds;
  if (body->contains("expiresIn")) {
    const auto& v = (*body)["expiresIn"];
    if (!isInteger(v) || v.get<int64_t>() < kMinExpiresIn || v.get<int64_t>() > plan.ttlSeconds)
      return sendError(res, 400, "bad_request",
                       "\"expiresIn\" must be a whole number of seconds from " + std::to_string(kMinExpiresIn) +
                           " to the " + plan.name + " plan's " + std::to_string(plan.ttlSeconds) + ".");
    lifetime = v.get<int64_t>();
  }
  // Left empty when the sender names no limit; downloads then reports null for both the limit and
  // what is left of it.
  std::optional<int64_t> maxDownloads;
  if (body->contains("maxDownloads")) {
    const auto& v = (*body)["maxDownloads"];
    if (!isInteger(v) || v.get<int64_t>() < 1 || v.get<int64_t>() > kMaxDownloads)
      return sendError(res, 400, "bad_request",
                       "\"maxDownloads\" must be a whole number from 1 to " + std::to_string(kMaxDownloads) + ".");
    maxDownloads = v.get<int64_t>();
  }
  // The prefixes keep the two kinds of owner apart: a device id that reads like an email address
  // still becomes "device:…" and cannot count against, or as, that account.
  std::string owner = caller->signedIn ? "account:" + normalizedEmail(caller->email)
                                       : "device:" + (*body)["deviceId"].get<std::string>();
  // The device id is the client's to choose, so anonymous creates are also counted by the
  // address they come from, which is not.
  std::string address = caller->signedIn ? std::string()
                                         : addressKey(clientAddress(req, ctx.options.trustedProxies));
  const std::string tooMany = "Too many new transfers in a short time. Wait a minute and try again.";
  if (!ctx.createLimits.allow(owner, address, ctx.now())) return sendError(res, 429, "rate_limited", tooMany);

  const auto& m = (*body)["manifest"];
  int64_t count = m["chunkCount"].get<int64_t>();
  int64_t cipherSize = m["cipherSize"].get<int64_t>();
  // Each part carries a 16-byte tag that does not count against the plan: 2 parts with a
  // cipherSize of 10000032 hold 10000000 bytes of file. manifestProblem has capped the count at
  // 131072, so the product cannot overflow.
  if (cipherSize - 16 * count > plan.maxBytes)
    return sendError(res, 413, "too_large",
                     "This file is larger than the " + gigabytes(plan.maxBytes) + " the " + plan.name +
                         " plan allows per transfer.");
  // Free space in the data folder matters only where the parts are stored there, so other storage
  // skips the test.
  if (ctx.storage.disk() && freeBytes(ctx.options.dataDir) < ctx.options.diskReserveBytes)
    return sendError(res, 507, "insufficient_storage", kShortOfSpace);

  // The plain token leaves in this answer and the transfer keeps its hash alone, so a sender who
  // loses the token cannot be given it again.
  std::string ownerToken = randomToken(32);
  Transfer t;
  t.id = m["id"].get<std::string>();
  t.manifest = Json{{"v", 1},
                    {"id", t.id},
                    {"chunkSize", kChunkSize},
                    {"chunkCount", count},
                    {"cipherSize", cipherSize},
                    {"meta", m["meta"]}};
  // Only the members a reader knows, in their order: the client's text is not stored as sent.
  if (m.contains("password"))
    t.manifest["password"] = Json{{"alg", m["password"]["alg"]},
                                  {"opslimit", m["password"]["opslimit"]},
                                  {"memlimit", m["password"]["memlimit"]},
                                  {"salt", m["password"]["salt"]}};
  // The description sealed before the file was read has no digest: it is not kept, so it
  // can never be handed to a receiver. The completion brings the final one.
  if (onePass) t.manifest["meta"] = nullptr;
  t.ownerTokenHash = hex(sha256(ownerToken));
  t.owner = owner;
  t.address = address;
  t.plan = plan.name;
  // The clock is read once for both fields, so `expiresAt` is exactly `lifetime` after `created`.
  t.created = ctx.now();
  t.expiresAt = t.created + lifetime;
  t.maxDownloads = maxDownloads;
  t.chunkSize = kChunkSize;
  t.chunkCount = count;
  t.cipherSize = cipherSize;
  // Storage judges the duplicate id and both active limits as part of the creation; a count taken
  // here beforehand could be outdated by the time the transfer is stored. A signed-in caller has
  // no address at this point and passes 0 as the second limit.
  switch (ctx.storage.create(t, {plan.maxActive, address.empty() ? 0 : ctx.options.activePerAddress})) {
    case TransferStorage::Created::created:
      break;
    case TransferStorage::Created::exists:
      return sendError(res, 409, "exists", "A transfer with this id already exists; prepare the file again.");
    case TransferStorage::Created::tooManyForOwner:
      return sendError(res, 403, "too_many_active",
                       "You already have " + std::to_string(plan.maxActive) +
                           " active links. Revoke one or wait until one expires.");
    case TransferStorage::Created::tooManyForAddress:
      return sendError(res, 403, "too_many_active",
                       "Your network already has " + std::to_string(ctx.options.activePerAddress) +
                           " active links without an account. Revoke one, wait until one expires, or sign in.");
  }

  // Built after storage.create has accepted `t`, because `uploadId` is not set by any line above
  // and the part URLs belong to a transfer that exists.
  sendJson(res, 201,
           Json{{"id", t.id},
                {"uploadId", t.uploadId},
                {"ownerToken", ownerToken},
                {"plan", t.plan},
                {"expiresAt", isoTime(t.expiresAt)},
                {"link", ctx.link(t.id)},
                {"partUrlTtlSeconds", ctx.options.partUrlTtlSeconds},
                {"parts", partList(ctx, t, 1, std::min(count, kFirstUrls))}});
}

// Hands out URLs for a chosen range, be it parts beyond the first batch or ones whose earlier URLs
// ran out. Ownership is proven before the body is read, and the range is checked before
// completeness, so a bad range on a finished transfer answers 400 and not 409.
void partUrls(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto t = ownedTransfer(ctx, req, res);
  if (!t) return;
  auto body = jsonBody(req, res);
  if (!body) return;
  int64_t from = 0, to = 0;
  if (auto refusal = partRangeProblem(*body, t->chunkCount, from, to))
    return sendError(res, refusal->status, refusal->code, refusal->message);
  if (t->complete) return sendError(res, 409, "already_complete", "This transfer is already complete.");
  sendJson(res, 200, Json{{"parts", partList(ctx, *t, from, to)}});
}

// Unlike partUrls, this does not refuse a transfer that is already complete: a sender who lost the
// first answer may ask again, and completionMeta lets the repeated description pass.
void complete(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto t = ownedTransfer(ctx, req, res);
  if (!t) return;
  auto body = jsonBody(req, res);
  if (!body) return;
  // Keyed by part number, so storage receives the parts in ascending order even if the client
  // listed 3, 1, 2.
  std::map<int64_t, std::string> etags;
  if (auto refusal = completeParts(*body, t->chunkCount, etags))
    return sendError(res, refusal->status, refusal->code, refusal->message);
  std::optional<std::string> meta;
  if (auto refusal = completionMeta(*body, *t, meta))
    return sendError(res, refusal->status, refusal->code, refusal->message);
  auto result = ctx.storage.complete(t->id, etags, meta);
  // The transfer was there when ownedTransfer looked, but it can expire or be revoked before
  // storage.complete runs, so its absence is handled a second time.
  if (result.lookup != Lookup::found)
    return sendError(res, 404, "not_found", "This transfer does not exist; it may have been revoked or expired.");
  if (!result.problem.empty()) return sendError(res, 400, "bad_parts", "Cannot complete: " + result.problem);
  sendJson(res, 200, Json{{"link", ctx.link(t->id)}, {"expiresAt", isoTime(t->expiresAt)}});
}

void revoke(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto t = ownedTransfer(ctx, req, res);
  if (!t) return;
  // A false result answers 404 because the transfer may have gone since ownedTransfer found it,
  // for instance through another revoke running at the same moment.
  if (!ctx.storage.remove(t->id, Lookup::revoked))
    return sendError(res, 404, "not_found", "This transfer does not exist; it may have been revoked or expired.");
  sendJson(res, 200, Json{{"id", t->id}, {"revoked", true}});
}

// The sender's view of its downloads, also once the transfer was deleted for its last one.
void downloads(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  // ownedTransfer would answer 404 once the transfer itself is gone, so this route reads the
  // counts, which outlast it, and checks the owner token against the hash kept with them.
  DownloadCounts counts = ctx.storage.downloadCounts(req.matches[1]);
  // A transfer past its time is deleted when it is next looked at: look, and read again.
  if (counts.lookup == Lookup::found && !ctx.storage.find(req.matches[1]).transfer)
    counts = ctx.storage.downloadCounts(req.matches[1]);
  // No hash means there is no record to prove ownership of; this must come before the comparison
  // below.
  if (counts.ownerTokenHash.empty())
    return sendError(res, 404, "not_found", "This transfer does not exist; it may have been revoked or expired.");
  std::string given = hex(sha256(req.get_header_value("X-Owner-Token")));
  if (!req.has_header("X-Owner-Token") || !constantTimeEquals(given, counts.ownerTokenHash))
    return sendError(res, 403, "forbidden", "The owner token does not match this transfer.");
  Json left = nullptr, max = nullptr;
  if (counts.maxDownloads) {
    max = *counts.maxDownloads;
    // Clamped so that the answer does not go below zero: a limit of 3 with 1 started leaves 2, and
    // with 4 started leaves 0 rather than -1.
    left = std::max<int64_t>(0, *counts.maxDownloads - counts.started);
  }
  sendJson(res, 200,
           Json{{"started", counts.started},
                {"completed", counts.completed},
                {"maxDownloads", max},
                {"downloadsLeft", left},
                {"deleted", counts.lookup != Lookup::found}});
}

// Works without signing in and then describes the free plan. An anonymous caller gets no "active"
// count, since the device id that would name the owner comes with a create body and not with this
// request.
void me(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto caller = resolveCaller(ctx, req, res);
  if (!caller) return;
  const Plan& plan = *caller->plan;
  Json body{{"plan", plan.name},
            {"maxBytes", plan.maxBytes},
            {"ttlSeconds", plan.ttlSeconds},
            {"maxActive", plan.maxActive},
            {"signedIn", caller->signedIn}};
  if (caller->signedIn) {
    body["email"] = caller->email;
    // This key must be spelled exactly as create spells `owner`, or the count would miss the
    // account's transfers.
    body["active"] = ctx.storage.activeCount("account:" + normalizedEmail(caller->email));
  }
  // Filtered on each request because "one-pass" depends on the options: with it switched off the
  // list has four entries, in step with create, which then refuses "onePass".
  Json features = Json::array();
  for (const auto& feature : kFeatures)
    if (feature != "one-pass" || ctx.options.onePass) features.push_back(feature);
  body["features"] = std::move(features);
  sendJson(res, 200, body);
}

}  // namespace

// Returns the first problem as a sentence for the client, or empty text for a good body. Order
// carries the checks: presence and type come before any `get`, and ranges before any arithmetic on
// the numbers.
std::string manifestProblem(const nlohmann::json& body) {
  for (const char* key : {"chunkSize", "chunkCount", "cipherSize"})
    if (!body.contains(key) || !isInteger(body[key]))
      return std::string("\"") + key + "\" must be a whole number.";
  if (!body.contains("manifest") || !body["manifest"].is_object()) return "\"manifest\" must be an object.";
  const auto& m = body["manifest"];
  if (!m.contains("v") || !isInteger(m["v"]) || m["v"].get<int64_t>() != 1)
    return "Only manifest version 1 is supported.";
  // The id must have the form that kIdPattern matches, or the transfer could be created but not
  // reached through its own routes.
  if (!m.contains("id") || !m["id"].is_string() || !isTransferId(m["id"].get<std::string>()))
    return "The manifest id must be 22 base64url characters (16 bytes).";
  // The three sizes come twice, beside the manifest and inside it. They must agree, and create
  // then reads the manifest's copy.
  for (const char* key : {"chunkSize", "chunkCount", "cipherSize"}) {
    if (!m.contains(key) || !isInteger(m[key])) return std::string("manifest \"") + key + "\" must be a whole number.";
    if (m[key] != body[key]) return std::string("\"") + key + "\" differs from the manifest's.";
  }
  int64_t chunkSize = m["chunkSize"].get<int64_t>();
  int64_t count = m["chunkCount"].get<int64_t>();
  int64_t cipherSize = m["cipherSize"].get<int64_t>();
  if (chunkSize != kChunkSize) return "\"chunkSize\" must be 8388608.";
  // With parts of 8388608 bytes, 2^40 bytes make 131072 parts, the highest count accepted. The cap
  // also keeps the products below far from overflow.
  if (count < 1 || count > (int64_t(1) << 40) / kChunkSize) return "\"chunkCount\" is out of range.";
  // The size is bounded before any sum: one near the ends of int64 would overflow it.
  if (cipherSize < format::kTagSize * count) return "\"cipherSize\" is smaller than the parts' tags.";
  const std::string misfit = "\"chunkCount\" does not fit \"cipherSize\" in parts of \"chunkSize\".";
  if (cipherSize > count * kMaxPartBody) return misfit;
  // Takes off the tags and asks how many parts the file itself needs. A cipherSize of 10000032
  // with 2 parts leaves 10000000 bytes, which need 2, and passes; 10000048 with 3 parts leaves the
  // same 10000000 bytes and is refused.
  if (format::chunkCount(cipherSize - format::kTagSize * count) != count) return misfit;
  // A one-pass create has to pass this as well, although create then drops the description it
  // brought.
  if (!m.contains("meta") || !m["meta"].is_string()) return "manifest \"meta\" must be base64url text.";
  const auto& meta = m["meta"].get_ref<const std::string&>();
  auto sealed = fromB64u(meta);
  // A sealed record includes a 16-byte tag, so 16 bytes or fewer would have nothing sealed in
  // them. completionMeta applies the same two limits.
  if (!sealed || sealed->size() <= 16 || meta.size() > kMaxMetaChars)
    return "manifest \"meta\" must be base64url text of a sealed record.";
  // Presence alone triggers the check, so "password": null is refused as malformed and not read as
  // "no password".
  if (m.contains("password")) {
    if (auto problem = passwordProblem(m["password"]); !problem.empty()) return problem;
  }
  // Required from signed-in callers too, though create uses it as the owner only for anonymous
  // ones.
  if (!body.contains("deviceId") || !body["deviceId"].is_string() ||
      body["deviceId"].get_ref<const std::string&>().empty() ||
      body["deviceId"].get_ref<const std::string&>().size() > 128)
    return "\"deviceId\" must be a text of 1 to 128 characters.";
  return {};
}

std::string passwordProblem(const nlohmann::json& p) {
  const std::string shape =
      "manifest \"password\" must be {\"alg\":\"argon2id13\",\"opslimit\",\"memlimit\",\"salt\"}.";
  if (!p.is_object() || !p.contains("alg") || p["alg"] != format::kPasswordAlg) return shape;
  // Both bounds are inclusive, and a missing key or wrong type fails before `get` is reached. The
  // messages below spell the limits out as digits, so a changed constant needs its message changed
  // with it.
  auto within = [&](const char* key, int64_t low, int64_t high) {
    return p.contains(key) && isInteger(p[key]) && p[key].get<int64_t>() >= low && p[key].get<int64_t>() <= high;
  };
  if (!within("opslimit", format::kPasswordOpsMin, format::kPasswordOpsMax))
    return "manifest password \"opslimit\" must be a whole number from 1 to 10.";
  if (!within("memlimit", format::kPasswordMemMin, format::kPasswordMemMax))
    return "manifest password \"memlimit\" must be a whole number of bytes from 8192 to 268435456.";
  if (!p.contains("salt") || !p["salt"].is_string()) return shape;
  auto salt = fromB64u(p["salt"].get<std::string>());
  if (!salt || salt->size() != size_t(format::kPasswordSaltSize))
    return "manifest password \"salt\" must be base64url text of 16 bytes.";
  return {};
}

// Returns nothing when the range is good. `from` and `to` are overwritten as soon as both are
// whole numbers, even if the range is then refused, so a caller should use them only when no
// Refusal came back.
std::optional<Refusal> partRangeProblem(const nlohmann::json& body, int64_t chunkCount,
                                        int64_t& from, int64_t& to) {
  if (!body.contains("from") || !isInteger(body["from"]) || !body.contains("to") || !isInteger(body["to"]))
    return Refusal{400, "bad_request", "\"from\" and \"to\" must be whole numbers."};
  from = body["from"].get<int64_t>(), to = body["to"].get<int64_t>();
  if (from < 1 || to < from || to > chunkCount)
    return Refusal{400, "bad_request",
                   "Part numbers run from 1 to " + std::to_string(chunkCount) + " and \"from\" must not exceed \"to\"."};
  // Both ends count, hence `>=`: 1 to 1000 differs by 999 and passes, 1 to 1001 differs by 1000
  // and is refused. The range test above keeps the subtraction from overflowing.
  if (to - from >= kMaxUrlBatch)
    return Refusal{400, "bad_request", "Ask for at most " + std::to_string(kMaxUrlBatch) + " part URLs at once."};
  return std::nullopt;
}

// Checks each entry on its own, not whether the list is whole: an empty list or one with gaps
// passes, and what storage.complete objects to comes back as its `problem`. On a refusal `etags`
// may be partly filled and is to be thrown away.
std::optional<Refusal> completeParts(const nlohmann::json& body, int64_t chunkCount,
                                     std::map<int64_t, std::string>& etags) {
  if (!body.contains("parts") || !body["parts"].is_array())
    return Refusal{400, "bad_request", "\"parts\" must be a list of {\"n\", \"etag\"}."};
  for (const auto& p : body["parts"]) {
    if (!p.is_object() || !p.contains("n") || !isInteger(p["n"]) || !p.contains("etag") || !p["etag"].is_string())
      return Refusal{400, "bad_request", "Every entry of \"parts\" needs a whole number \"n\" and a text \"etag\"."};
    int64_t n = p["n"].get<int64_t>();
    if (n < 1 || n > chunkCount)
      return Refusal{400, "bad_parts", "part " + std::to_string(n) + " is out of range 1 to " +
                                           std::to_string(chunkCount) + "."};
    // `emplace` leaves an existing entry alone and reports false, which is how a repeated part
    // number is noticed, even with the same etag.
    if (!etags.emplace(n, p["etag"].get<std::string>()).second)
      return Refusal{400, "bad_parts", "part " + std::to_string(n) + " is listed twice."};
  }
  return std::nullopt;
}

// Decides whether this completion may, must or must not bring a description. `meta` is set only on
// the last path, where a new description is accepted; in the other cases without a refusal it
// stays empty.
std::optional<Refusal> completionMeta(const nlohmann::json& body, const Transfer& t,
                                      std::optional<std::string>& meta) {
  if (!body.contains("meta")) {
    if (!t.awaitsDescription()) return std::nullopt;
    return Refusal{400, "meta_required",
                   "This transfer was created for a one-pass send: its completion must bring the sealed "
                   "description (\"meta\") with the file's digest."};
  }
  // A completion asked again after it succeeded keeps the description it brought first.
  if (t.complete) return std::nullopt;
  // Has to follow the `complete` test: the other way round, a one-pass sender repeating a finished
  // completion could be told that its description is not wanted.
  if (!t.awaitsDescription())
    return Refusal{400, "bad_request",
                   "This transfer's description came with its creation; its completion carries none."};
  const auto& given = body["meta"];
  // Anything but text gives an empty `sealed`, and the `||` below then stops before `get_ref`,
  // which would throw on another type.
  auto sealed = given.is_string() ? fromB64u(given.get_ref<const std::string&>()) : std::nullopt;
  if (!sealed || sealed->size() <= 16 || given.get_ref<const std::string&>().size() > kMaxMetaChars)
    return Refusal{400, "bad_request", "\"meta\" must be base64url text of a sealed record."};
  meta = given.get<std::string>();
  return std::nullopt;
}

// The handlers keep a reference to `ctx` and run on the server's worker threads, so `ctx` must
// outlive the server and may be used by several requests at once. The library matches a pattern
// against the whole path, so the bare transfer route does not catch "/parts" or "/complete".
void addTransferApiRoutes(httplib::Server& server, ServerContext& ctx) {
  std::string transfer = std::string("/v1/transfers/") + kIdPattern;
  server.Post("/v1/transfers", [&ctx](const auto& req, auto& res) { create(ctx, req, res); });
  server.Post(transfer + "/parts", [&ctx](const auto& req, auto& res) { partUrls(ctx, req, res); });
  server.Post(transfer + "/complete", [&ctx](const auto& req, auto& res) { complete(ctx, req, res); });
  server.Delete(transfer, [&ctx](const auto& req, auto& res) { revoke(ctx, req, res); });
  server.Get(transfer + "/downloads", [&ctx](const auto& req, auto& res) { downloads(ctx, req, res); });
  server.Get("/v1/me", [&ctx](const auto& req, auto& res) { me(ctx, req, res); });
}

}  // namespace kavro::server
