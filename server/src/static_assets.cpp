#include "static_assets.h"

#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "codec.h"
#include "disk.h"

namespace kavro::server {

namespace {

std::string gzipped(const std::string& data) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer rather than zlib's.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib could not start compressing");
  std::string out(deflateBound(&z, uLong(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib could not compress a web file");
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether an If-None-Match header names `etag` (or is "*").
bool matches(const std::string& ifNoneMatch, const std::string& etag) {
  for (std::string tag : headerList(ifNoneMatch)) {
    if (tag.rfind("W/", 0) == 0) tag = tag.substr(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

}  // namespace

bool acceptsGzip(const std::string& acceptEncoding) {
  std::optional<bool> named, any;
  for (const std::string& item : headerList(acceptEncoding)) {
    size_t semicolon = item.find(';');
    std::string coding = lower(trimmed(std::string_view(item).substr(0, semicolon)));
    double weight = 1;
    if (semicolon != std::string::npos) {
      std::string param = lower(trimmed(std::string_view(item).substr(semicolon + 1)));
      if (param.rfind("q=", 0) == 0) weight = std::strtod(param.c_str() + 2, nullptr);
    }
    if (coding == "gzip" || coding == "x-gzip") named = weight > 0;
    if (coding == "*") any = weight > 0;
  }
  return named.value_or(any.value_or(false));
}

std::shared_ptr<const StaticAssets::Entry> StaticAssets::load(const std::string& file) {
  const std::filesystem::path path = webDir_ / file;
  std::error_code error;
  auto written = std::filesystem::last_write_time(path, error);
  auto size = error ? 0 : std::filesystem::file_size(path, error);
  {
    std::lock_guard lock(mutex_);
    auto found = cache_.find(file);
    if (!error && found != cache_.end() && found->second->written == written &&
        found->second->plain.size() == size)
      return found->second;
  }
  auto entry = std::make_shared<Entry>();
  entry->written = written;
  entry->plain = readFile(path);  // throws with the OS message where the file is missing
  entry->etag = "\"" + b64u(sha256(entry->plain)).substr(0, 22) + "\"";
  if (std::string packed = gzipped(entry->plain); packed.size() < entry->plain.size()) {
    entry->gzip = std::move(packed);
    entry->gzipEtag = entry->etag.substr(0, entry->etag.size() - 1) + "-gzip\"";
  }
  std::lock_guard lock(mutex_);
  cache_[file] = entry;
  return entry;
}

void StaticAssets::serve(const std::string& file, const std::string& type,
                         const httplib::Request& req, httplib::Response& res) {
  std::shared_ptr<const Entry> entry = load(file);
  // Revalidated on every use, so a page never runs a stale script beside fresh ones.
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Vary", "Accept-Encoding");
  // Each encoding is a representation of its own with an ETag of its own, so a cache that
  // holds the gzip body never has it confirmed for a client that asked for the plain one.
  const bool packed = !entry->gzip.empty() && acceptsGzip(req.get_header_value("Accept-Encoding"));
  const std::string& etag = packed ? entry->gzipEtag : entry->etag;
  res.set_header("ETag", etag);
  if (matches(req.get_header_value("If-None-Match"), etag)) {
    res.status = 304;
    return;
  }
  const std::string& body = packed ? entry->gzip : entry->plain;
  if (packed) res.set_header("Content-Encoding", "gzip");
  if (body.empty()) return res.set_content(body, type);
  // A provider of known length, which the library sends as it is, not compressed again.
  res.set_content_provider(body.size(), type,
                           [entry, &body](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(body.data() + offset, length);
                           });
}

}  // namespace kavro::server
