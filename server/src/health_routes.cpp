// For load balancers and monitors: /healthz says the process is up and answering, /readyz
// that it can serve (its database and part store answer in time), 503 with a sentence if not.

#include "server_context.h"

namespace kavro::server {

void addHealthRoutes(httplib::Server& server, ServerContext& ctx) {
  server.Get("/healthz", [](const auto&, auto& res) { sendJson(res, 200, Json{{"status", "up"}}); });
  server.Get("/readyz", [&ctx](const auto&, auto& res) {
    res.set_header("Cache-Control", "no-store");
    std::string problem = ctx.readiness.check();
    if (!problem.empty()) return sendError(res, 503, "not_ready", problem);
    sendJson(res, 200, Json{{"status", "ready"}});
  });
}

}  // namespace kavro::server
