#pragma once
// What every route of the service reaches: the options, the stores and the URL forms.

#include "accounts.h"
#include "create_limits.h"
#include "database.h"
#include "http_util.h"
#include "readiness.h"
#include "server_options.h"
#include "transfer_format.h"
#include "transfer_storage.h"
#include "url_signer.h"

#include <memory>
#include <string>

namespace kavro::server {

using format::kChunkSize;
// Largest sealed part: 8 MiB of plaintext and its tag.
constexpr int64_t kMaxPartBody = format::kMaxSealedPart;

struct ServerContext {
  ServerContext(ServerOptions opts, std::string secret);

  ServerOptions options;
  std::string publicBase;  // known once the port is bound
  std::unique_ptr<Database> database;
  UrlSigner signer;
  TransferStorage storage;
  Accounts accounts;
  CreateLimits createLimits;  // per account or device, and anonymous creates per client address
  Readiness readiness;        // last: its running check uses the database and the store

  int64_t now() const { return options.now(); }
  // The receiving page of a transfer; the app appends "#k=<key>".
  std::string link(const std::string& id) const { return publicBase + "/t/" + id; }
};

void addTransferApiRoutes(httplib::Server& server, ServerContext& ctx);
void addObjectStorageRoutes(httplib::Server& server, ServerContext& ctx);
void addReceiveRoutes(httplib::Server& server, ServerContext& ctx);
void addPanelRoutes(httplib::Server& server, ServerContext& ctx);
void addAppcastRoutes(httplib::Server& server, ServerContext& ctx);
void addHealthRoutes(httplib::Server& server, ServerContext& ctx);

}  // namespace kavro::server
