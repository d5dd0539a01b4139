// The receiving side: the page a share link opens, its scripts, and the manifest and sealed
// parts of a completed transfer. The key never reaches this server: it stays in the
// link's fragment, which browsers do not send.

#include "codec.h"
#include "disk.h"
#include "guarded_http_server.h"
#include "s3_parts.h"
#include "server_context.h"
#include "static_assets.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace kavro::server {

namespace {

// How long a page may read a file from a bucket through one URL: the longest download,
// 50 GB at 10 Mbit/s, takes 11 hours.
constexpr int64_t kDownloadUrlSeconds = 12 * 3600;

namespace fs = std::filesystem;

const char* kDownloadsUsed = "This link has been downloaded as many times as its sender allowed.";
const char* kGrantExpired = "This download's permission has run out. Open the link again.";
const char* kGrantRequired = "This link allows a limited number of downloads; open it again to start one.";

struct Asset {
  const char* urlPath;
  const char* file;  // below the web folder
  const char* type;
};

// A fixed table: no file name is ever taken from a request. The workers are files here
// because the page's policy allows no worker built from a blob.
constexpr const char* kScript = "text/javascript; charset=utf-8";
const Asset kAssets[] = {
    {"/assets/receive.js", "receive.js", kScript},
    {"/assets/receive.css", "receive.css", "text/css; charset=utf-8"},
    {"/assets/receive_error.mjs", "receive_error.mjs", kScript},
    {"/assets/receive_pipeline.mjs", "receive_pipeline.mjs", kScript},
    {"/assets/hkdf.mjs", "hkdf.mjs", kScript},
    {"/assets/part_format.mjs", "part_format.mjs", kScript},
    {"/assets/manifest.mjs", "manifest.mjs", kScript},
    {"/assets/password.mjs", "password.mjs", kScript},
    {"/assets/password_worker.mjs", "password_worker.mjs", kScript},
    {"/assets/download_grant.mjs", "download_grant.mjs", kScript},
    {"/assets/sinks.mjs", "sinks.mjs", kScript},
    {"/assets/sodium_heap.mjs", "sodium_heap.mjs", kScript},
    {"/assets/open_worker.mjs", "open_worker.mjs", kScript},
    {"/assets/hash_worker.mjs", "hash_worker.mjs", kScript},
    {"/assets/save_worker.js", "save_worker.js", kScript},
    {"/assets/libsodium-wrappers.mjs",
     "node_modules/libsodium-wrappers-sumo/dist/modules-sumo-esm/libsodium-wrappers.mjs", kScript},
    {"/assets/libsodium-sumo.mjs", "node_modules/libsodium-sumo/dist/modules-sumo-esm/libsodium-sumo.mjs", kScript},
};

// What a person's browser shows when there is no page to give: a sentence, never JSON.
void sendPageError(httplib::Response& res, int status, const std::string& sentence) {
  std::string text;
  for (char c : sentence) text += c == '<' ? "&lt;" : c == '&' ? "&amp;" : std::string(1, c);
  res.status = status;
  res.set_header("Content-Security-Policy", "default-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  res.set_header("Cache-Control", "no-store");
  res.set_content("<!doctype html><meta charset=utf-8><title>KAVROFerrow</title><p>" + text + "</p>",
                  "text/html; charset=utf-8");
}

void securityHeaders(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cross-Origin-Resource-Policy", "same-origin");
}

// The import map is the page's only inline script; the policy allows exactly it by hash.
// `store`: the origin of the bucket the page reads parts from, if any.
std::string contentSecurityPolicy(const std::string& html, const std::string& store) {
  std::string policy =
      "default-src 'none'; connect-src 'self'" + (store.empty() ? "" : " " + store) +
      "; style-src 'self'; img-src 'self' data:; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
      // Downloads open in a hidden frame of this origin, answered by the page's saving worker.
      "frame-src 'self'; script-src 'self' 'wasm-unsafe-eval'";
  const std::string open = "<script type=\"importmap\">", close = "</script>";
  if (auto begin = html.find(open); begin != std::string::npos) {
    begin += open.size();
    if (auto end = html.find(close, begin); end != std::string::npos) {
      std::string digest = sha256(std::string_view(html).substr(begin, end - begin));
      // CSP hashes use standard base64 with padding.
      std::string b64 = b64u(digest);
      for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
      while (b64.size() % 4) b64 += '=';
      policy += " 'sha256-" + b64 + "'";
    }
  }
  return policy;
}

void servePage(ServerContext& ctx, httplib::Response& res) {
  std::string html;
  try {
    html = readFile(ctx.options.webDir / "receive.html");
  } catch (const std::exception&) {
    securityHeaders(res);
    return sendPageError(res, 500, "This service cannot show the receiving page: it is missing from its web folder.");
  }
  securityHeaders(res);
  std::string store = ctx.storage.disk() ? std::string() : origin(ctx.options.s3.endpoint);
  res.set_header("Content-Security-Policy", contentSecurityPolicy(html, store));
  res.set_header("Cache-Control", "no-store");
  res.set_content(html, "text/html; charset=utf-8");
}

void sendGone(httplib::Response& res, Lookup lookup) {
  switch (lookup) {
    case Lookup::revoked:
      return sendError(res, 410, "revoked", "The sender revoked this link; the file was deleted.");
    case Lookup::expired:
      return sendError(res, 410, "expired", "This link has expired; the file was deleted.");
    case Lookup::used:
      return sendError(res, 410, "downloads_used", kDownloadsUsed);
    default:
      return sendError(res, 404, "not_found", "No transfer was found for this link.");
  }
}

// A completed transfer, or an answer saying why there is none.
std::optional<Transfer> downloadable(ServerContext& ctx, const std::string& id, httplib::Response& res) {
  auto found = ctx.storage.find(id);
  if (!found.transfer) {
    sendGone(res, found.lookup);
    return std::nullopt;
  }
  if (!found.transfer->complete) {
    sendError(res, 409, "not_ready", "The sender has not finished uploading this file yet.");
    return std::nullopt;
  }
  return found.transfer;
}

void serveManifest(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto t = downloadable(ctx, req.matches[1], res);
  if (!t) return;
  Json body = t->manifest;
  body["expiresAt"] = isoTime(t->expiresAt);
  // Parts in a bucket are read straight from it: part n is the byte range from
  // (n - 1) * (chunkSize + 16) of this URL. A limited transfer's comes with a grant only,
  // so that it is never read uncounted.
  if (!t->limited()) {
    std::string url = ctx.storage.downloadUrl(*t, std::min(t->expiresAt - ctx.now(), kDownloadUrlSeconds));
    if (!url.empty()) body["fileUrl"] = url;
    body["grant"] = "counted";
  } else {
    body["grant"] = "required";
    body["maxDownloads"] = *t->maxDownloads;
    body["downloadsLeft"] = *t->downloadsLeft();
  }
  sendJson(res, 200, body);
}

Json nullable(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// POST /t/<id>/grants: {} starts a download (counted), {"grant": g} renews g.
void grant(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto t = downloadable(ctx, req.matches[1], res);
  if (!t) return;
  auto body = jsonBody(req, res);
  if (!body) return;
  std::string token;
  GrantResult result;
  if (body->contains("grant")) {
    if (!(*body)["grant"].is_string())
      return sendError(res, 400, "bad_request", "\"grant\" must be the text a grant was answered with.");
    token = (*body)["grant"].get<std::string>();
    result = ctx.storage.renewGrant(t->id, hex(sha256(token)));
  } else {
    token = randomToken(32);
    result = ctx.storage.startDownload(t->id, hex(sha256(token)));
  }
  switch (result.outcome) {
    case GrantResult::granted:
    case GrantResult::renewed:
      break;
    case GrantResult::used:
      return sendError(res, 410, "downloads_used", kDownloadsUsed);
    case GrantResult::expired:
      return sendError(res, 403, "grant_expired", kGrantExpired);
    default:
      return sendGone(res, result.lookup);
  }
  Json answer{{"grant", token}, {"expiresAt", isoTime(result.expiresAt)}, {"downloadsLeft", nullable(result.downloadsLeft)}};
  const int64_t urlSeconds = t->limited() ? TransferStorage::kGrantSeconds : kDownloadUrlSeconds;
  std::string url = ctx.storage.downloadUrl(*t, std::min(t->expiresAt - ctx.now(), urlSeconds));
  if (!url.empty()) answer["fileUrl"] = url;
  sendJson(res, result.outcome == GrantResult::granted ? 201 : 200, answer);
}

// POST /t/<id>/grants/<grant>/done: the download finished; the last allowed one deletes
// the transfer.
void grantDone(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  GrantResult result = ctx.storage.finishDownload(req.matches[1], hex(sha256(req.matches[2].str())));
  if (result.outcome == GrantResult::expired) return sendError(res, 403, "grant_expired", kGrantExpired);
  if (result.outcome != GrantResult::done) return sendGone(res, result.lookup);
  sendJson(res, 200, Json{{"downloadsLeft", nullable(result.downloadsLeft)}});
}

// The headers of a part's answer, and the bytes it asks for: the whole part, or the one
// range in its Range header (a failed download resumes with "bytes=<received>-"), as
// {start, length}. nullopt when the range lies beyond the part, answered with 416.
std::optional<std::pair<int64_t, int64_t>> partSpan(const httplib::Request& req, httplib::Response& res,
                                                    int64_t size) {
  securityHeaders(res);
  res.set_header("Cache-Control", "no-store");
  res.set_header("Accept-Ranges", "bytes");
  ByteRange range = byteRange(req.get_header_value("Range"), size);
  if (range.kind == ByteRange::unsatisfiable) {
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    sendError(res, 416, "bad_range",
              "The requested range lies beyond the part's " + std::to_string(size) + " bytes.");
    return std::nullopt;
  }
  if (range.kind != ByteRange::partial) return std::pair{int64_t(0), size};
  res.status = 206;
  res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                      std::to_string(size));
  return std::pair{range.first, range.last - range.first + 1};
}

// Part n as it is held in a bucket. The receiving page reads parts from the bucket itself
// (the manifest's fileUrl); this serves clients that ask the service, such as `ferrow get`.
void relayPart(ServerContext& ctx, const httplib::Request& req, httplib::Response& res, const Transfer& t, int64_t n) {
  auto* store = dynamic_cast<S3Parts*>(&ctx.storage.parts());
  auto span = partSpan(req, res, t.partSize(n));
  if (!span) return;
  const int64_t start = span->first, length = span->second;
  int64_t from = t.partOffset(n) + start;
  res.set_content_provider(size_t(length), "application/octet-stream",
                           [store, t, from, length](size_t offset, size_t, httplib::DataSink& sink) {
                             // One ranged GET for the rest; a client that breaks off ends it.
                             return store->read(t, from + int64_t(offset), length - int64_t(offset),
                                                [&sink](const char* data, size_t n) { return sink.write(data, n); });
                           });
}

void servePart(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto t = downloadable(ctx, req.matches[1], res);
  if (!t) return;
  const std::string& digits = req.matches[2];
  int64_t n = digits.size() > 9 ? 0 : std::stoll(digits);
  if (n < 1 || n > t->chunkCount)
    return sendError(res, 404, "not_found", "This transfer has no part " + digits + ".");
  // Each part fetched with a grant extends it.
  if (t->limited() && (!req.has_header("X-Download-Grant") ||
                       ctx.storage.renewGrant(t->id, hex(sha256(req.get_header_value("X-Download-Grant")))).outcome !=
                           GrantResult::renewed))
    return sendError(res, 403, "grant_required", kGrantRequired);
  DiskParts* disk = ctx.storage.disk();
  if (!disk) return relayPart(ctx, req, res, *t, n);
  int fd = ::open(disk->partPath(t->id, n).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sendGone(res, ctx.storage.find(t->id).lookup);
  // The descriptor keeps the bytes readable even if the transfer is revoked meanwhile.
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  auto span = partSpan(req, res, t->partSize(n));
  if (!span) return;
  const int64_t start = span->first, length = span->second;
  // Sent from the file as the reader takes it; the worker is free at once.
  res.set_content_provider(size_t(length), "application/octet-stream",
                           [file, start](size_t offset, size_t left, httplib::DataSink& sink) {
                             return sendFromFile(sink, file, start + int64_t(offset), left);
                           });
}

}  // namespace

void addReceiveRoutes(httplib::Server& server, ServerContext& ctx) {
  const std::string transfer = "/t/([A-Za-z0-9_-]{22})";
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    securityHeaders(res);
    res.set_content(
        "<!doctype html><meta charset=utf-8><title>KAVROFerrow</title>"
        "<p>KAVROFerrow transfer service. Open a share link to receive a file.</p>",
        "text/html; charset=utf-8");
  });
  server.Get(transfer, [&ctx](const httplib::Request&, httplib::Response& res) { servePage(ctx, res); });
  server.Get(transfer + "/manifest",
             [&ctx](const httplib::Request& req, httplib::Response& res) { serveManifest(ctx, req, res); });
  server.Get(transfer + R"(/parts/(\d{1,12}))",
             [&ctx](const httplib::Request& req, httplib::Response& res) { servePart(ctx, req, res); });
  server.Post(transfer + "/grants", [&ctx](const httplib::Request& req, httplib::Response& res) { grant(ctx, req, res); });
  server.Post(transfer + "/grants/([A-Za-z0-9_-]{43})/done",
              [&ctx](const httplib::Request& req, httplib::Response& res) { grantDone(ctx, req, res); });
  // Any other address under /t/ is a link cut short or changed: the page says so, or where
  // its relative script addresses would not resolve (deeper paths), a plain sentence.
  server.Get("/t/[^/]*", [&ctx](const httplib::Request&, httplib::Response& res) {
    servePage(ctx, res);
    if (res.status == -1 || res.status == 200) res.status = 404;
  });
  server.Get("/t/.*", [](const httplib::Request&, httplib::Response& res) {
    securityHeaders(res);
    sendPageError(res, 404, "This link is incomplete: its address is cut short or changed. "
                            "Ask the sender for the complete link.");
  });
  // Downloads are answered by the page's saving worker; the service only sees one opened
  // again after the page has gone.
  server.Get("/assets/save/.*", [](const httplib::Request&, httplib::Response& res) {
    securityHeaders(res);
    sendPageError(res, 410, "This download was handed over by the receiving page and is no longer available. "
                            "Open the link again and press Download.");
  });
  auto assets = std::make_shared<StaticAssets>(ctx.options.webDir);
  for (const Asset& asset : kAssets) {
    server.Get(asset.urlPath, [assets, asset](const httplib::Request& req, httplib::Response& res) {
      securityHeaders(res);
      try {
        assets->serve(asset.file, asset.type, req, res);
      } catch (const std::exception&) {
        sendError(res, 404, "not_found",
                  std::string(asset.file) + " is missing; run scripts/setup to install the page's packages.");
      }
    });
  }
}

}  // namespace kavro::server
