#include "s3_parts.h"

#include <iostream>

namespace kavro::server {

S3Parts::S3Parts(S3Config config) : _client(std::move(config)) {}

void S3Parts::prepareBucket(const std::string& pageOrigin, int days) {
  auto attempt = [&](const std::string& byHand, const std::function<void()>& call) {
    try {
      call();
    } catch (const S3Error& e) {
      if (e.unreachable()) throw;
      std::cerr << "kavroferrow-server: warning: " << e.what() << " " << byHand << "\n";
    }
  };
  attempt("Create the bucket " + _client.config().bucket + " by hand.", [&] { _client.createBucket(); });
  attempt("Let " + pageOrigin + " GET and HEAD objects with a Range header (CORS) by hand, or pages cannot download.",
          [&] { _client.putBucketCors(pageOrigin); });
  attempt("Set a lifecycle rule deleting objects and aborting uploads after " + std::to_string(days) + " days by hand.",
          [&] { _client.putBucketLifecycle(days); });
}

std::string S3Parts::begin(const std::string& id) { return _client.createMultipartUpload(id); }

void S3Parts::abandon(const std::string& id, const std::string& uploadId) {
  try {
    _client.abortMultipartUpload(id, uploadId);
  } catch (const S3Error& e) {
    std::cerr << "kavroferrow-server: warning: an unused upload stays until the bucket's lifecycle ends it: "
              << e.what() << "\n";
  }
}

std::string S3Parts::uploadUrl(const Transfer& t, int64_t n, int64_t expires) {
  return _client.presignUploadPart(t.id, t.uploadId, int(n), uint64_t(t.partSize(n)), expires);
}

std::string S3Parts::complete(const Transfer& t, const std::map<int64_t, std::string>& etags,
                              const std::function<bool()>& markComplete) {
  std::map<int, std::string> parts;
  for (int64_t n = 1; n <= t.chunkCount; ++n) {
    auto given = etags.find(n);
    if (given == etags.end()) return "part " + std::to_string(n) + " is missing from the list.";
    parts[int(n)] = given->second;
  }
  if (!t.complete) {
    try {
      _client.completeMultipartUpload(t.id, t.uploadId, parts);
    } catch (const S3Error& e) {
      // A completion whose answer was lost finds the upload finished: the object tells.
      if (e.code() != "NoSuchUpload" || !_client.headObject(t.id)) {
        if (e.code() == "InvalidPart" || e.code() == "InvalidPartOrder")
          return "a part was never uploaded or its ETag does not match the stored part.";
        if (e.code() == "NoSuchUpload") return "the upload was aborted.";
        throw;
      }
    }
  }
  // The presigned URLs sign each part's length, so the store holds exactly the sealed file;
  // a store that ignored the signed length is caught here.
  auto size = _client.headObject(t.id);
  if (!size || int64_t(*size) != t.cipherSize)
    return "the stored file holds " + std::to_string(size.value_or(0)) + " bytes, not " +
           std::to_string(t.cipherSize) + ".";
  // Revoked while the store joined the parts: the object must not outlive the record.
  if (!markComplete()) _client.deleteObject(t.id);
  return {};
}

void S3Parts::discard(const Transfer& t) {
  if (!t.complete) {
    try {
      _client.abortMultipartUpload(t.id, t.uploadId);
    } catch (const S3Error& e) {
      if (e.code() != "NoSuchUpload") throw;
    }
  }
  // Also after an abort: a completion may have finished just before it.
  _client.deleteObject(t.id);
}

std::string S3Parts::downloadUrl(const Transfer& t, int64_t expires) { return _client.presignGet(t.id, expires); }

}  // namespace kavro::server
