#include "disk_parts.h"

#include "codec.h"
#include "disk.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

namespace kavro::server {

namespace fs = std::filesystem;

namespace {

// Reads a stored part through a digest; false when it cannot be read.
template <typename Digest>
bool digestFile(const fs::path& path, Digest& digest) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> buffer(1 << 20);
  while (in) {
    // The last read usually comes up short and sets failbit with eofbit, while gcount still gives
    // its bytes; so only bad() counts as a failure below.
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

DiskParts::DiskParts(fs::path dataDir, const UrlSigner& signer, const std::string& publicBase, Clock clock)
    : _root(dataDir / "transfers"), _signer(signer), _publicBase(publicBase), _clock(std::move(clock)) {
  ensureDirectory(_root);
}

std::string DiskParts::begin(const std::string&) { return randomToken(16); }

std::string DiskParts::uploadUrl(const Transfer& t, int64_t n, int64_t seconds) {
  const int64_t expires = _clock() + seconds;
  // With the clock at 1000 and 60 seconds, part 3 of transfer ab gets /s/ab/3?expires=1060 plus
  // the signature.
  return _publicBase + "/s/" + t.id + "/" + std::to_string(n) + "?expires=" + std::to_string(expires) +
         "&sig=" + _signer.sign("PUT", t.id, int(n), expires);
}

fs::path DiskParts::partPath(const std::string& id, int64_t n) const {
  return folder(id) / (std::to_string(n) + ".part");
}

// The random middle keeps two uploads of the same part out of one file; removeDebris looks for the
// ending.
fs::path DiskParts::tempPartPath(const std::string& id, int64_t n) {
  std::lock_guard lock(_mutex);
  ensureDirectory(folder(id));
  return folder(id) / (std::to_string(n) + ".part." + hex(randomBytes(6)) + ".tmp");
}

DiskParts::Commit DiskParts::commit(const std::string& id, int64_t n, const fs::path& temp,
                                    const std::string& etag, const std::function<Commit()>& state) {
  std::lock_guard lock(_mutex);
  Commit result = state();
  if (result != Commit::stored) {
    std::error_code ec;
    fs::remove(temp, ec);
    return result;
  }
  // Replaces any earlier upload of this part. The cache changes after the rename, so a throw
  // leaves it matching the old file.
  fs::rename(temp, partPath(id, n));
  _etags[id][n] = etag;
  return result;
}

// The caller must hold _mutex. An unreadable part gives an empty string that is not cached, so the
// next call tries again.
std::string DiskParts::etagLocked(const std::string& id, int64_t n) {
  auto& cached = _etags[id];
  if (auto e = cached.find(n); e != cached.end()) return e->second;
  EtagStream digest;
  if (!digestFile(partPath(id, n), digest)) return {};
  return cached[n] = digest.etag();
}

std::string DiskParts::complete(const Transfer& t, const std::map<int64_t, std::string>& etags,
                                const std::function<bool()>& markComplete) {
  std::lock_guard lock(_mutex);
  for (int64_t n = 1; n <= t.chunkCount; ++n) {
    std::string part = "part " + std::to_string(n);
    auto given = etags.find(n);
    if (given == etags.end()) return part + " is missing from the list.";
    std::error_code ec;
    auto size = fs::file_size(partPath(t.id, n), ec);
    if (ec) return part + " was never uploaded.";
    if (int64_t(size) != t.partSize(n))
      return part + " holds " + std::to_string(size) + " bytes, not " + std::to_string(t.partSize(n)) + ".";
    std::string want = etagLocked(t.id, n);
    std::string have = given->second;
    // A client may leave out the quotes: abc becomes "abc".
    if (have.size() < 2 || have.front() != '"') have = "\"" + have + "\"";
    // 34 is 32 hex digits and two quotes; other lengths skip reading the whole part again for its
    // MD5.
    if (have != want && !(have.size() == 34 && have == legacyEtag(partPath(t.id, n))))
      return part + ": the ETag does not match the stored part.";
  }
  // A transfer revoked meanwhile stays revoked; the caller finds it gone.
  markComplete();
  return {};
}

void DiskParts::discard(const std::string& id) {
  std::lock_guard lock(_mutex);
  std::error_code ec;
  fs::remove_all(folder(id), ec);
  _etags.erase(id);
}

// Removes temporary files even if they are still being written, so it must run before parts are
// received.
void DiskParts::removeDebris(const std::function<bool(const std::string& id)>& known) {
  std::lock_guard lock(_mutex);
  for (const auto& entry : fs::directory_iterator(_root)) {
    std::string id = entry.path().filename().string();
    std::error_code ec;
    if (!isTransferId(id) || !entry.is_directory() || !known(id)) {
      std::cerr << "kavroferrow-server: removing " << entry.path() << " (no transfer record)\n";
      fs::remove_all(entry.path(), ec);
      continue;
    }
    for (const auto& file : fs::directory_iterator(entry.path()))
      if (file.path().extension() == ".tmp") fs::remove(file.path(), ec);
  }
}

void DiskParts::check(int64_t) {
  if (::access(_root.c_str(), W_OK | X_OK) != 0)
    throw std::runtime_error("The parts folder " + _root.string() + " cannot be written: " + std::strerror(errno) + ".");
}

}  // namespace kavro::server
