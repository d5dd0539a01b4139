#pragma once
// Sealed parts in an S3-compatible object store, one object per transfer (its id is the
// key), uploaded as a multipart upload: the app PUTs each part to a presigned UploadPart URL,
// the store checks the ETags at completion, and the receiving page reads the parts with
// ranged GETs of a presigned URL. Several service processes may share the bucket.

#include "part_store.h"
#include "s3_client.h"

namespace kavro::server {

class S3Parts final : public PartStore {
 public:
  explicit S3Parts(S3Config config);

  // Makes the bucket when this account may and it is missing, lets pages from `pageOrigin`
  // read it, and has the store delete what is left `days` after it began (the service's
  // own sweep deletes earlier; a store's lifecycle may lag by a day). A store that refuses
  // these settings gets a warning saying what to set by hand.
  void prepareBucket(const std::string& pageOrigin, int days);

  std::string begin(const std::string& id) override;
  void abandon(const std::string& id, const std::string& uploadId) override;
  std::string uploadUrl(const Transfer& t, int64_t n, int64_t seconds) override;
  std::string complete(const Transfer& t, const std::map<int64_t, std::string>& etags,
                       const std::function<bool()>& markComplete) override;
  void discard(const Transfer& t) override;
  std::string downloadUrl(const Transfer& t, int64_t seconds) override;
  void check(int64_t timeoutMs) override;

  // Streams `length` bytes of the sealed file from `first` into `sink` (false from the sink
  // stops it); false when the store failed or the sink stopped. For clients that read
  // parts from the service itself.
  bool read(const Transfer& t, int64_t first, int64_t length, const std::function<bool(const char*, size_t)>& sink);

  const S3Client& client() const { return _client; }

 private:
  S3Client _client;
};

}  // namespace kavro::server
