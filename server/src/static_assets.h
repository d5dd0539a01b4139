#pragma once
// The receiving page's scripts and styles as files of the web folder, each read and
// compressed once and served from memory until the file changes. Compressing per request
// is what the HTTP library does otherwise, with brotli at its slowest setting: half a
// second of a core for libsodium's 400 KB on every page and worker that loads it.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http_util.h"

namespace kavro::server {

class StaticAssets {
 public:
  explicit StaticAssets(std::filesystem::path webDir) : webDir_(std::move(webDir)) {}

  // Answers with `file` (below the web folder) as `type`: gzip where the request accepts
  // it, 304 where its If-None-Match holds the current ETag. Throws std::runtime_error with
  // the OS message when the file cannot be read.
  void serve(const std::string& file, const std::string& type, const httplib::Request& req,
             httplib::Response& res);

 private:
  struct Entry {
    std::filesystem::file_time_type written;
    std::string etag;      // of the plain body
    std::string gzipEtag;  // of the gzip body
    std::string plain;
    std::string gzip;  // empty where it would not be smaller
  };
  std::shared_ptr<const Entry> load(const std::string& file);

  std::filesystem::path webDir_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Entry>> cache_;
};

// Whether an Accept-Encoding header accepts gzip: named, or through "*", with a weight
// above zero.
bool acceptsGzip(const std::string& acceptEncoding);

}  // namespace kavro::server
