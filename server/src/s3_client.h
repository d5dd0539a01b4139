#pragma once
// The service's calls to an S3-compatible object store (path-style addressing, http:// or
// https://): it starts, completes and aborts multipart uploads and hands out presigned URLs,
// so part bytes go between the app, the store and the receiving page, never through here.

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kavro::server {

struct S3Config {
  std::string endpoint;  // "http://127.0.0.1:7480", "https://s3.eu-west-1.amazonaws.com"
  std::string region;
  std::string bucket;
  std::string accessKey;
  std::string secretKey;
  // For each call as a whole (connecting included): a store that hangs must not hold a
  // service worker longer than this.
  int64_t timeoutMs = 30'000;
  int64_t connectTimeoutMs = 5'000;
  // The CA certificates (PEM) an https store's certificate is checked against; empty: the
  // system's. The check is never off.
  std::string caFile = {};
};

// A call the store refused (status and S3 error code set) or that never got an answer
// (status 0, code empty: the store could not be reached or did not answer in time).
class S3Error : public std::runtime_error {
 public:
  S3Error(const std::string& message, int status, std::string code)
      : std::runtime_error(message), _status(status), _code(std::move(code)) {}
  int status() const { return _status; }
  // "NoSuchUpload", "InvalidPart", "AccessDenied", ...; empty where the store gave none.
  const std::string& code() const { return _code; }
  bool unreachable() const { return _status == 0; }

 private:
  int _status;
  std::string _code;
};

// Safe to share between threads: it holds only its configuration, and each call runs on a
// curl handle of its own.
class S3Client {
 public:
  // Throws std::invalid_argument for an endpoint that is not http(s)://host[:port].
  explicit S3Client(S3Config config);

  const S3Config& config() const { return _config; }

  // Makes the bucket; one the same credentials already own counts as made.
  void createBucket() const;
  // The upload id of a new multipart upload of the object.
  std::string createMultipartUpload(const std::string& key) const;
  // The ETags are those the store answered each part's PUT with; the store checks them.
  // The answer's own ETag is not relied on (some stores leave it empty).
  void completeMultipartUpload(const std::string& key, const std::string& uploadId,
                               const std::map<int, std::string>& partEtags) const;
  void abortMultipartUpload(const std::string& key, const std::string& uploadId) const;
  struct StoredPart {
    std::string etag;  // as the store answered the part's PUT
    uint64_t size = 0;
  };
  // The parts an unfinished multipart upload holds, by part number (all pages of them).
  std::map<int, StoredPart> listParts(const std::string& key, const std::string& uploadId) const;
  void deleteObject(const std::string& key) const;
  // Throws unless the bucket exists and these keys may reach it.
  void headBucket() const;
  // The object's size, nullopt when it does not exist.
  std::optional<uint64_t> headObject(const std::string& key) const;

  // A presigned PUT of one part, valid until expiresAt (seconds since the epoch, at most 7
  // days past signedAt). It signs the part's Content-Length, so the store refuses a body of
  // any other size. Throws std::invalid_argument for a lifetime of less than a second or
  // more than 7 days.
  std::string presignUploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                                uint64_t contentLength, int64_t expiresAt,
                                int64_t signedAt = std::time(nullptr)) const;
  // A presigned GET of the object, valid until expiresAt; it serves Range requests.
  std::string presignGet(const std::string& key, int64_t expiresAt, int64_t signedAt = std::time(nullptr)) const;

  // Lets pages from allowedOrigin read objects cross-origin: GET and HEAD with a Range
  // header, seeing Content-Range, ETag and Content-Length.
  void putBucketCors(const std::string& allowedOrigin) const;
  // Objects expire, and multipart uploads never completed are aborted, `days` after they
  // began.
  void putBucketLifecycle(int days) const;

 private:
  struct Response {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
  };
  Response call(const std::string& operation, const std::string& method, const std::string& key,
                const std::vector<std::pair<std::string, std::string>>& query, const std::string& body = {},
                const std::vector<std::pair<std::string, std::string>>& extraHeaders = {}) const;
  [[noreturn]] void refused(const std::string& operation, const Response& response) const;
  std::string presign(const std::string& method, const std::string& key,
                      std::vector<std::pair<std::string, std::string>> query,
                      std::vector<std::pair<std::string, std::string>> headers, int64_t expiresAt,
                      int64_t signedAt) const;
  std::string path(const std::string& key) const;

  S3Config _config;
  std::string _scheme;  // "http" or "https"
  std::string _host;    // as the Host header carries it: no port when it is the scheme's own
};

}  // namespace kavro::server
