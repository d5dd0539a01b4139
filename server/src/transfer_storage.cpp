#include "transfer_storage.h"

#include "codec.h"
#include "disk.h"

#include <cstdio>
#include <fstream>
#include <iostream>

namespace kavro::server {

namespace fs = std::filesystem;

namespace {
constexpr int64_t kRememberGoneSeconds = 30 * 86400;

const char* reasonName(Lookup reason) { return reason == Lookup::expired ? "expired" : "revoked"; }
}  // namespace

int64_t Transfer::partSize(int64_t n) const {
  int64_t plain = cipherSize - 16 * chunkCount;
  int64_t rest = plain - (n - 1) * chunkSize;
  return (rest > chunkSize ? chunkSize : rest) + 16;
}

nlohmann::ordered_json Transfer::toJson() const {
  return {{"id", id},
          {"manifest", manifest},
          {"uploadId", uploadId},
          {"ownerTokenHash", ownerTokenHash},
          {"owner", owner},
          {"address", address},
          {"plan", plan},
          {"created", created},
          {"expiresAt", expiresAt},
          {"complete", complete}};
}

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

TransferStorage::TransferStorage(fs::path dataDir, Clock clock, int64_t incompleteTtlSeconds)
    : _root(dataDir / "transfers"),
      _goneFile(dataDir / "gone.json"),
      _clock(std::move(clock)),
      _incompleteTtl(incompleteTtlSeconds) {
  ensureDirectory(_root);
  for (const auto& entry : fs::directory_iterator(_root)) {
    std::string id = entry.path().filename().string();
    fs::path record = entry.path() / "transfer.json";
    std::error_code ec;
    try {
      if (!isTransferId(id) || !entry.is_directory() || !fs::exists(record))
        throw std::runtime_error("no transfer record");
      Transfer t = Transfer::fromJson(nlohmann::json::parse(readFile(record)));
      if (t.id != id) throw std::runtime_error("record of another transfer");
      for (const auto& file : fs::directory_iterator(entry.path()))
        if (file.path().extension() == ".tmp") fs::remove(file.path(), ec);
      _transfers.emplace(id, std::move(t));
    } catch (const std::exception& e) {
      std::cerr << "kavroferrow-server: removing " << entry.path() << " (" << e.what() << ")\n";
      fs::remove_all(entry.path(), ec);
    }
  }
  std::error_code ec;
  if (fs::exists(_goneFile, ec)) {
    try {
      auto json = nlohmann::json::parse(readFile(_goneFile));
      for (const auto& [id, g] : json.items())
        _gone[id] = {g.at("reason") == "expired" ? Lookup::expired : Lookup::revoked,
                     g.at("at").get<int64_t>()};
    } catch (const std::exception& e) {
      std::cerr << "kavroferrow-server: ignoring unreadable " << _goneFile << ": " << e.what() << "\n";
    }
  }
}

fs::path TransferStorage::folder(const std::string& id) const { return _root / id; }

bool TransferStorage::over(const Transfer& t, int64_t now) const {
  return t.expiresAt <= now || (!t.complete && now - t.created >= _incompleteTtl);
}

fs::path TransferStorage::partPath(const std::string& id, int64_t n) const {
  return folder(id) / (std::to_string(n) + ".part");
}

fs::path TransferStorage::tempPartPath(const std::string& id, int64_t n) const {
  return folder(id) / (std::to_string(n) + ".part." + hex(randomBytes(6)) + ".tmp");
}

void TransferStorage::writeRecord(const Transfer& transfer) {
  writeFileAtomic(folder(transfer.id) / "transfer.json", transfer.toJson().dump(), 0600);
}

bool TransferStorage::create(const Transfer& transfer) {
  std::lock_guard lock(_mutex);
  if (_transfers.count(transfer.id) || _gone.count(transfer.id)) return false;
  ensureDirectory(folder(transfer.id));
  writeRecord(transfer);
  syncPath(_root);
  _transfers.emplace(transfer.id, transfer);
  return true;
}

Found TransferStorage::find(const std::string& id) {
  std::lock_guard lock(_mutex);
  auto it = _transfers.find(id);
  if (it == _transfers.end()) {
    auto g = _gone.find(id);
    return {g == _gone.end() ? Lookup::notFound : g->second.first, std::nullopt};
  }
  if (over(it->second, _clock())) {
    removeLocked(id, Lookup::expired);
    return {Lookup::expired, std::nullopt};
  }
  return {Lookup::found, it->second};
}

int TransferStorage::activeCount(const std::string& owner) {
  std::lock_guard lock(_mutex);
  int64_t now = _clock();
  int count = 0;
  for (const auto& [id, t] : _transfers)
    if (t.owner == owner && !over(t, now)) ++count;
  return count;
}

int TransferStorage::activeCountFrom(const std::string& address) {
  std::lock_guard lock(_mutex);
  int64_t now = _clock();
  int count = 0;
  for (const auto& [id, t] : _transfers)
    if (t.address == address && !over(t, now)) ++count;
  return count;
}

TransferStorage::Commit TransferStorage::commitPart(const std::string& id, int64_t n,
                                                    const fs::path& temp, const std::string& etag) {
  std::lock_guard lock(_mutex);
  auto it = _transfers.find(id);
  Commit result = Commit::stored;
  if (it == _transfers.end() || over(it->second, _clock()))
    result = Commit::gone;
  else if (it->second.complete)
    result = Commit::alreadyComplete;
  if (result != Commit::stored) {
    std::error_code ec;
    fs::remove(temp, ec);
    return result;
  }
  fs::rename(temp, partPath(id, n));
  _etags[id][n] = etag;
  return Commit::stored;
}

namespace {

// Reads a stored part through a digest; false when it cannot be read.
template <typename Digest>
bool digestFile(const fs::path& path, Digest& digest) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), std::streamsize(buffer.size()));
    digest.update(buffer.data(), size_t(in.gcount()));
  }
  return !in.bad();
}

// The quoted hex MD5 that versions before the current ETag answered for a part: an upload
// that began before an upgrade completes with the ETags it was given.
std::string legacyEtag(const fs::path& path) {
  Md5Stream md5;
  return digestFile(path, md5) ? "\"" + md5.hexDigest() + "\"" : std::string();
}

}  // namespace

std::string TransferStorage::etagLocked(const std::string& id, int64_t n) {
  auto& cached = _etags[id];
  if (auto e = cached.find(n); e != cached.end()) return e->second;
  EtagStream digest;
  if (!digestFile(partPath(id, n), digest)) return {};
  return cached[n] = digest.etag();
}

TransferStorage::CompleteResult TransferStorage::complete(const std::string& id,
                                                          const std::map<int64_t, std::string>& etags) {
  std::lock_guard lock(_mutex);
  auto it = _transfers.find(id);
  if (it == _transfers.end()) {
    auto g = _gone.find(id);
    return {g == _gone.end() ? Lookup::notFound : g->second.first, {}};
  }
  Transfer& t = it->second;
  if (over(t, _clock())) {
    removeLocked(id, Lookup::expired);
    return {Lookup::expired, {}};
  }
  for (int64_t n = 1; n <= t.chunkCount; ++n) {
    std::string part = "part " + std::to_string(n);
    auto given = etags.find(n);
    if (given == etags.end()) return {Lookup::found, part + " is missing from the list."};
    std::error_code ec;
    auto size = fs::file_size(partPath(id, n), ec);
    if (ec) return {Lookup::found, part + " was never uploaded."};
    if (int64_t(size) != t.partSize(n))
      return {Lookup::found, part + " holds " + std::to_string(size) + " bytes, not " +
                                 std::to_string(t.partSize(n)) + "."};
    std::string want = etagLocked(id, n);
    std::string have = given->second;
    if (have.size() < 2 || have.front() != '"') have = "\"" + have + "\"";
    if (have != want && !(have.size() == 34 && have == legacyEtag(partPath(id, n))))
      return {Lookup::found, part + ": the ETag does not match the stored part."};
  }
  if (!t.complete) {
    Transfer done = t;
    done.complete = true;
    writeRecord(done);
    t.complete = true;
  }
  return {Lookup::found, {}};
}

void TransferStorage::removeLocked(const std::string& id, Lookup reason) {
  // The record goes first: once it is gone the transfer no longer exists, even if the
  // server dies while the parts are being deleted.
  std::error_code ec;
  fs::remove(folder(id) / "transfer.json", ec);
  syncPath(folder(id));
  fs::remove_all(folder(id), ec);
  _transfers.erase(id);
  _etags.erase(id);
  _gone[id] = {reason, _clock()};
  saveGone();
}

void TransferStorage::saveGone() {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [id, g] : _gone) json[id] = {{"reason", reasonName(g.first)}, {"at", g.second}};
  writeFileAtomic(_goneFile, json.dump(), 0600);
}

bool TransferStorage::remove(const std::string& id, Lookup reason) {
  std::lock_guard lock(_mutex);
  if (!_transfers.count(id)) return false;
  removeLocked(id, reason);
  return true;
}

void TransferStorage::sweep() {
  std::lock_guard lock(_mutex);
  int64_t now = _clock();
  std::vector<std::string> expired;
  for (const auto& [id, t] : _transfers)
    if (over(t, now)) expired.push_back(id);
  for (const auto& id : expired) removeLocked(id, Lookup::expired);
  bool forgot = false;
  for (auto g = _gone.begin(); g != _gone.end();) {
    if (now - g->second.second > kRememberGoneSeconds) {
      g = _gone.erase(g);
      forgot = true;
    } else {
      ++g;
    }
  }
  if (forgot) saveGone();
}

}  // namespace kavro::server
