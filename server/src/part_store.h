#pragma once
// Where the sealed parts of transfers live: on this machine's disk, received by the service
// itself (DiskParts), or in an S3-compatible object store that the app and the receiving page
// reach through presigned URLs, so part bytes never pass through the service (S3Parts).

#include "records.h"

#include <functional>
#include <map>
#include <string>

namespace kavro::server {

class PartStore {
 public:
  virtual ~PartStore() = default;
  // Makes room for a new transfer; returns its upload id.
  virtual std::string begin(const std::string& id) = 0;
  // Undoes begin() for a transfer that was never recorded.
  virtual void abandon(const std::string& id, const std::string& uploadId) = 0;
  // Where the client PUTs part n (from 1), for the next `seconds`.
  virtual std::string uploadUrl(const Transfer& t, int64_t n, int64_t seconds) = 0;
  // Checks every part against the ETags the client holds and makes them the file; then
  // runs `markComplete`, which says false when the record went meanwhile. Empty on
  // success, else a sentence naming what is at fault.
  virtual std::string complete(const Transfer& t, const std::map<int64_t, std::string>& etags,
                               const std::function<bool()>& markComplete) = 0;
  // Deletes whatever the store holds of the transfer.
  virtual void discard(const Transfer& t) = 0;
  // A URL of the whole sealed file that serves ranged GETs for the next `seconds`; empty
  // where the service serves the parts itself.
  virtual std::string downloadUrl(const Transfer& t, int64_t seconds) = 0;
  // Throws, with a sentence, when the store cannot be used now; gives up after about
  // `timeoutMs`.
  virtual void check(int64_t timeoutMs) = 0;
};

}  // namespace kavro::server
