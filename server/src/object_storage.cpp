// The object storage: a presigned PUT per sealed part, answered like S3 with an ETag of
// the part's bytes.

#include "codec.h"
#include "disk.h"
#include "guarded_http_server.h"
#include "request_checks.h"
#include "server_context.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kavro::server {

namespace {

int64_t toInteger(const std::string& text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(text);
}

// A part being received, written in blocks of at least 1 MiB: a body that comes in pieces
// of 4 KiB (as the library hands it over) is gathered first, since a write per piece made
// the kernel's time twice the process's own.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path) : _path(std::move(path)) {
    _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (_fd < 0) throw std::runtime_error("Cannot create " + _path.string() + ": " + std::strerror(errno));
  }
  ~PartFile() {
    if (_fd >= 0) ::close(_fd);
    if (!_kept) ::unlink(_path.c_str());
  }
  bool write(const char* data, size_t length) {
    if (_block.empty() && length >= kBlock) return writeAll(data, length);
    _block.reserve(kBlock);
    while (length > 0) {
      size_t n = std::min(length, kBlock - _block.size());
      _block.insert(_block.end(), data, data + n);
      data += n;
      length -= n;
      if (_block.size() == kBlock && !flush()) return false;
    }
    return true;
  }
  // Durable before it is renamed into place, so a completed transfer survives a crash.
  void finish() {
    if (!flush() || ::fsync(_fd) != 0 || ::close(_fd) != 0) {
      _fd = -1;
      throw std::runtime_error("Cannot write " + _path.string() + ": " + std::strerror(errno));
    }
    _fd = -1;
  }
  void keep() { _kept = true; }
  const std::filesystem::path& path() const { return _path; }

 private:
  static constexpr size_t kBlock = 1 << 20;
  bool flush() {
    if (!writeAll(_block.data(), _block.size())) return false;
    _block.clear();
    return true;
  }
  bool writeAll(const char* data, size_t length) {
    for (size_t done = 0; done < length;) {
      ssize_t n = ::write(_fd, data + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

  std::filesystem::path _path;
  int _fd = -1;
  bool _kept = false;
  std::vector<char> _block;
};

const std::regex kPartPath(R"(/s/([A-Za-z0-9_-]{22})/(\d{1,9}))");

void putPart(ServerContext& ctx, const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader& reader) {
  const std::string id = req.matches[1];
  const int64_t n = toInteger(req.matches[2]);
  if (auto refusal = checkPut(ctx, id, req.matches[2], req)) {
    // Read and drop the body of a refused part, so the client sees the answer instead of a
    // reset connection (a 403 must reach the uploader, which then asks for fresh URLs).
    const int64_t length = toInteger(req.get_header_value("Content-Length"));
    if (length >= 0 && length <= kMaxPartBody) reader([](const char*, size_t) { return true; });
    else res.set_header("Connection", "close");
    return sendError(res, refusal->status, refusal->code, refusal->message);
  }
  const int64_t length = toInteger(req.get_header_value("Content-Length"));

  PartFile file(ctx.storage.disk()->tempPartPath(id, n));
  EtagStream digest;
  int64_t received = 0;
  bool written = true;
  bool read = readBody(reader, size_t(length), [&](const char* data, size_t size) {
    received += int64_t(size);
    if (received > length || !file.write(data, size)) return written = false;
    digest.update(data, size);
    return true;
  });
  if (!read || !written || received != length) {
    res.set_header("Connection", "close");
    return sendError(res, 400, "IncompleteBody", "The part's body did not arrive whole.");
  }
  file.finish();
  std::string etag = digest.etag();
  switch (ctx.storage.commitPart(id, n, file.path(), etag)) {
    case TransferStorage::Commit::stored:
      file.keep();
      res.status = 200;
      res.set_header("ETag", etag);
      return;
    case TransferStorage::Commit::gone:
      return sendError(res, 404, "NoSuchUpload", "This transfer was revoked or expired during the upload.");
    case TransferStorage::Commit::alreadyComplete:
      return sendError(res, 409, "already_complete", "This transfer is already complete.");
  }
}

}  // namespace

std::optional<Refusal> checkPut(ServerContext& ctx, const std::string& id, const std::string& digits,
                                const httplib::Request& req) {
  const int64_t n = toInteger(digits);
  const int64_t expires = toInteger(req.get_param_value("expires"));
  const std::string sig = req.get_param_value("sig");
  const int64_t length = req.has_header("Content-Length") ? toInteger(req.get_header_value("Content-Length")) : -1;

  if (!isTransferId(id) || n < 1 || expires < 0 || !ctx.signer.verify("PUT", id, int(n), expires, sig))
    return Refusal{403, "SignatureDoesNotMatch", "This part URL is not valid."};
  if (expires <= ctx.now()) return Refusal{403, "AccessDenied", "This part URL has expired; ask for a new one."};
  auto found = ctx.storage.find(id);
  if (!found.transfer) return Refusal{404, "NoSuchUpload", "This transfer does not exist."};
  const Transfer& t = *found.transfer;
  if (t.complete) return Refusal{409, "already_complete", "This transfer is already complete."};
  std::string part = "part " + std::to_string(n);
  if (n > t.chunkCount)
    return Refusal{400, "InvalidPart", part + " is beyond the last part " + std::to_string(t.chunkCount) + "."};
  if (length < 0) return Refusal{411, "MissingContentLength", "A part needs a Content-Length."};
  if (length > kMaxPartBody || length > t.partSize(n))
    return Refusal{413, "EntityTooLarge", part + " may hold at most " + std::to_string(t.partSize(n)) + " bytes."};
  if (length != t.partSize(n))
    return Refusal{400, "IncompleteBody", part + " must be " + std::to_string(t.partSize(n)) + " bytes, got " +
                                              std::to_string(length) + "."};
  // New transfers stop at the reserve; uploads already under way may use half of it, so the
  // records and sessions always find room.
  if (freeBytes(ctx.options.dataDir) - length < ctx.options.diskReserveBytes / 2)
    return Refusal{507, "InsufficientStorage", "The service is short of disk space; try again later."};
  return std::nullopt;
}

void addObjectStorageRoutes(httplib::Server& server, ServerContext& ctx) {
  // An uploader that asks "Expect: 100-continue" (libcurl does for big bodies) learns of a
  // refusal before it sends 8 MiB, as with S3.
  server.set_expect_100_continue_handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    std::smatch m;
    if (req.method != "PUT" || !std::regex_match(req.path, m, kPartPath)) return 100;
    auto refusal = checkPut(ctx, m[1], m[2], req);
    if (!refusal) return 100;
    res.set_header("Connection", "close");
    sendError(res, refusal->status, refusal->code, refusal->message);
    return refusal->status;
  });
  server.Put(R"(/s/([A-Za-z0-9_-]{22})/(\d{1,9}))",
             [&ctx](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
               putPart(ctx, req, res, reader);
             });
}

}  // namespace kavro::server
