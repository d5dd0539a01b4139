#include "s3_parts.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <thread>

namespace kavro::server {

S3Parts::S3Parts(S3Config config) : _client(std::move(config)) {}

void S3Parts::prepareBucket(const std::string& pageOrigin, int days) {
  // Ceph's gateway answers a bucket setting written while another process writes one of the
  // same bucket with 500 UnknownError (its write lost a race, ECANCELED) instead of trying
  // again itself; processes started together meet there, so a 5xx is tried again a few
  // times, after a random pause.
  std::minstd_rand random(std::random_device{}());
  auto attempt = [&](const std::string& byHand, const std::function<void()>& call) {
    for (int tries = 1;; ++tries) {
      try {
        call();
        return;
      } catch (const S3Error& e) {
        if (e.unreachable()) throw;
        if (e.status() >= 500 && tries < 6) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 200));
          continue;
        }
        std::cerr << "kavroferrow-server: warning: " << e.what() << " " << byHand << "\n";
        return;
      }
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

// The store checks the URLs against its own clock, so they are signed by the real one.
std::string S3Parts::uploadUrl(const Transfer& t, int64_t n, int64_t seconds) {
  return _client.presignUploadPart(t.id, t.uploadId, int(n), uint64_t(t.partSize(n)), std::time(nullptr) + seconds);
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
      // The store's own refusal names no part; its list of parts lets the answer say which
      // one is at fault, as the disk store does.
      auto stored = _client.listParts(t.id, t.uploadId);
      auto unquoted = [](std::string e) { return e.size() >= 2 && e.front() == '"' ? e.substr(1, e.size() - 2) : e; };
      for (int64_t n = 1; n <= t.chunkCount; ++n) {
        std::string part = "part " + std::to_string(n);
        auto s = stored.find(int(n));
        if (s == stored.end()) return part + " was never uploaded.";
        if (int64_t(s->second.size) != t.partSize(n))
          return part + " holds " + std::to_string(s->second.size) + " bytes, not " + std::to_string(t.partSize(n)) + ".";
        if (unquoted(s->second.etag) != unquoted(parts[int(n)]))
          return part + ": the ETag does not match the stored part.";
      }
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

bool S3Parts::read(const Transfer& t, int64_t first, int64_t length,
                   const std::function<bool(const char*, size_t)>& sink) {
  if (length <= 0) return true;
  std::string url = _client.presignGet(t.id, std::time(nullptr) + 3600);
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  std::string range = "Range: bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(curl_slist_append(nullptr, range.c_str()),
                                                             curl_slist_free_all);
  struct State {
    const std::function<bool(const char*, size_t)>* sink;
    int64_t left;
  } state{&sink, length};
  auto write = +[](char* data, size_t size, size_t count, void* user) -> size_t {
    auto* st = static_cast<State*>(user);
    size_t n = size * count;
    if (int64_t(n) > st->left || !(*st->sink)(data, n)) return 0;
    st->left -= int64_t(n);
    return n;
  };
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  if (!_client.config().caFile.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, _client.config().caFile.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, long(_client.config().connectTimeoutMs));
  // A stalled store must not hold a worker: give up below 32 KiB/s for 30 s.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 32768L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  CURLcode code = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return code == CURLE_OK && status == 206 && state.left == 0;
}

std::string S3Parts::downloadUrl(const Transfer& t, int64_t seconds) {
  return _client.presignGet(t.id, std::time(nullptr) + std::max<int64_t>(seconds, 1));
}

void S3Parts::check(int64_t timeoutMs) {
  S3Config config = _client.config();
  config.timeoutMs = timeoutMs;
  config.connectTimeoutMs = std::min(config.connectTimeoutMs, timeoutMs);
  S3Client(std::move(config)).headBucket();
}

}  // namespace kavro::server
