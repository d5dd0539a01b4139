#include "transfer_server.h"

#include "disk.h"
#include "failure_answer.h"
#include "guarded_http_server.h"
#include "plans.h"
#include "s3_parts.h"
#include "server_context.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace kavro::server {

namespace {
std::unique_ptr<PartStore> makePartStore(const ServerOptions& options, const UrlSigner& signer,
                                         const std::string& publicBase) {
  if (options.storage == ServerOptions::Storage::disk)
    return std::make_unique<DiskParts>(options.dataDir, signer, publicBase, [&options] { return options.now(); });
  return std::make_unique<S3Parts>(options.s3);
}
}  // namespace

ServerContext::ServerContext(ServerOptions opts, std::string secret)
    : options(std::move(opts)),
      database(openDatabase(options.databaseUrl.empty() ? "sqlite:" + (options.dataDir / "records.sqlite3").string()
                                                        : options.databaseUrl)),
      signer(std::move(secret)),
      storage(*database, makePartStore(options, signer, publicBase), options.dataDir, [this] { return options.now(); },
              options.incompleteTtlSeconds),
      accounts(options.accountsFile, *database, options.dataDir / "sessions.json", options.maxDevices,
               options.loginFailureLimit, options.loginLockSeconds, options.sessions, [this] { return options.now(); }),
      createLimits(*database, options.createLimitPerMinute),
      readiness(*database, storage.parts(), std::chrono::milliseconds(options.readyDeadlineMs)) {}

namespace {
// A presigned part upload brings one sealed part (its route holds it to the signed length);
// everything else is JSON of at most 1 MiB, or nothing. Part uploads and downloads move a
// part at the client's pace.
RouteTerms routeTerms(std::string_view method, std::string_view target) {
  if (method == "PUT" && target.rfind("/s/", 0) == 0) return {size_t(kMaxPartBody), true};
  const bool partDownload = method == "GET" && target.rfind("/t/", 0) == 0 &&
                            target.find("/parts/") != std::string_view::npos;
  return {kMaxJsonBody, partDownload};
}

std::unique_ptr<ServerContext> makeContext(ServerOptions options) {
  ensureDirectory(options.dataDir, 0700);
  // A configured key is shared by several processes, so none of them may make its own.
  if (!options.signingKeyFile.empty() && !std::filesystem::exists(options.signingKeyFile))
    throw std::runtime_error("The signing key file " + options.signingKeyFile.string() +
                             " does not exist. Make one for all processes of this service with: "
                             "head -c 32 /dev/urandom | basenc --base64url | tr -d '=\\n' | install -m 0600 /dev/stdin FILE");
  std::string secret = UrlSigner::loadOrCreateSecret(
      options.signingKeyFile.empty() ? options.dataDir / "signing.key" : options.signingKeyFile);
  return std::make_unique<ServerContext>(std::move(options), std::move(secret));
}
}  // namespace

TransferServer::TransferServer(ServerOptions options)
    : _ctx(makeContext(std::move(options))), _http(std::make_unique<GuardedHttpServer>(_ctx->options.connections, _ctx->options.trustedProxies, routeTerms,
                                                                         _ctx->options.threads, _ctx->options.dataDir)) {
  auto& http = *_http;
  // The library's default is compiled into it; without this every answer waits ~40 ms.
  http.set_tcp_nodelay(true);
  http.set_payload_max_length(size_t(kMaxPartBody));
  http.set_read_timeout(60);
  http.set_write_timeout(60);

  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    switch (requestRefusal()) {
      case RequestRefusal::none:
        break;
      case RequestRefusal::rangeList:
        res.set_header("Connection", "close");
        return sendError(res, 416, "bad_range",
                         "Ask for one range of bytes; this service does not serve lists of ranges.");
      case RequestRefusal::headersTooLarge:
        res.set_header("Connection", "close");
        return sendError(res, 431, "headers_too_large",
                         "The request's headers are larger than this service accepts (100 lines, 32 KiB).");
      case RequestRefusal::encodedBody:
        res.set_header("Connection", "close");
        return sendError(res, 415, "unsupported_encoding",
                         "This service does not take compressed request bodies; send the body without a "
                         "Content-Encoding.");
      case RequestRefusal::transfersBusy:
        res.set_header("Connection", "close");
        res.set_header("Retry-After", "5");
        return sendError(res, 503, "busy", "Every worker for part transfers is busy; try again shortly.");
      case RequestRefusal::bodyTooLarge:
        res.set_header("Connection", "close");
        return sendError(res, 413, "too_large",
                         "The request body is larger than this service takes: 1 MiB, or one sealed part for a "
                         "part upload.");
    }
    if (res.body.empty()) {
      if (res.status == 404) sendError(res, 404, "not_found", "There is nothing at this address.");
      else sendError(res, res.status, "error", "The request could not be served.");
    }
  });
  http.set_exception_handler(answerFailure);
  if (!_ctx->options.quiet) {
    // Paths only: query strings carry part-URL signatures, headers carry tokens.
    // One write per line: the workers log at once, and pieces written apart interleave.
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::cerr << (req.method + " " + req.path + " " + std::to_string(res.status) + "\n") << std::flush;
    });
  }

  addTransferApiRoutes(http, *_ctx);
  // In a bucket, the store itself takes the parts.
  if (_ctx->storage.disk()) addObjectStorageRoutes(http, *_ctx);
  addReceiveRoutes(http, *_ctx);
  addPanelRoutes(http, *_ctx);
  addAppcastRoutes(http, *_ctx);
  addHealthRoutes(http, *_ctx);
}

TransferServer::~TransferServer() { stop(); }

int TransferServer::bind() {
  const auto& o = _ctx->options;
  _port = o.port == 0 ? _http->bind_to_any_port(o.host) : (_http->bind_to_port(o.host, o.port) ? o.port : -1);
  if (_port < 0) {
    const int error = errno;
    const std::string where = o.host + ":" + std::to_string(o.port);
    if (error == EADDRINUSE)
      throw std::runtime_error("Cannot listen on " + where +
                               ": the address is in use (is another kavroferrow-server running there?)");
    throw std::runtime_error("Cannot listen on " + where + ": " + std::strerror(error) + ".");
  }
  _http->widenBacklog();
  _ctx->publicBase = o.publicBase.empty() ? "http://" + o.host + ":" + std::to_string(_port) : o.publicBase;
  if (auto* s3 = dynamic_cast<S3Parts*>(&_ctx->storage.parts())) {
    // The store deletes what the sweep missed a day after the longest a transfer may live.
    int64_t longest = std::max(Plan::plus().ttlSeconds, o.incompleteTtlSeconds);
    s3->prepareBucket(origin(_ctx->publicBase), int(longest / 86400 + 2));
  }
  _sweepThread = std::thread([this] { sweepLoop(); });
  return _port;
}

void TransferServer::run() {
  {
    std::lock_guard lock(_sweepMutex);
    if (_stopping) return;
    _serving = true;
  }
  _http->listen_after_bind();
  std::lock_guard lock(_sweepMutex);
  _serving = false;
}

int TransferServer::start() {
  int port = bind();
  _serveThread = std::thread([this] { run(); });
  while (!_http->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

void TransferServer::stop() {
  // A second caller (the signal thread and the serving thread both stop) waits here until
  // the first has joined every thread, so the server is not destroyed under it.
  std::lock_guard once(_stopMutex);
  {
    std::lock_guard lock(_sweepMutex);
    _stopping = true;
  }
  _sweepWake.notify_all();
  // httplib drops a stop that comes before its loop runs: wait for the loop to start, or
  // for run() to have ended (a run() that starts after this returns at once).
  for (;;) {
    {
      std::lock_guard lock(_sweepMutex);
      if (!_serving) break;
    }
    if (_http->is_running()) {
      _http->stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (_serveThread.joinable()) _serveThread.join();
  if (_sweepThread.joinable()) _sweepThread.join();
}

std::string TransferServer::publicBase() const { return _ctx->publicBase; }

TransferStorage& TransferServer::storage() { return _ctx->storage; }

void TransferServer::sweepLoop() {
  std::unique_lock lock(_sweepMutex);
  while (!_stopping) {
    _sweepWake.wait_for(lock, std::chrono::seconds(_ctx->options.sweepIntervalSeconds));
    if (_stopping) break;
    lock.unlock();
    try {
      _ctx->storage.sweep();
    } catch (const std::exception& e) {
      std::cerr << "kavroferrow-server: sweeping expired transfers failed: " << e.what() << "\n";
    }
    lock.lock();
  }
}

}  // namespace kavro::server
